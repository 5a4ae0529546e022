#pragma once

#include "cmd/application.h"

namespace cmd {

// Sets up the parts that every process of the program needs, before its
// command line is looked at. Ends the process with status 2 when the
// database cannot be reached.
void StartProcess(Application& application);

}  // namespace cmd
