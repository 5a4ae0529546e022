#pragma once

namespace cmd {

// Sets up the shared state that every process of the program needs, before
// its command line is looked at. Ends the process with status 2 when the
// database cannot be reached.
void StartProcess();

}  // namespace cmd
