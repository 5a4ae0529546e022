#pragma once

#include "cmd/application.h"

namespace cmd {

// Runs the statements of "import.sql" on the shared database and creates
// "./install.lock". Returns the exit status (0 or 1).
int RunInstall(Application& application);

}  // namespace cmd
