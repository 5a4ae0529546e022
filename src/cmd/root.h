// The command line of tarvo: `server`, `install` and `stop`.
#pragma once

namespace cmd {

// Sets up the process-wide state, then runs the command named by the
// arguments. Returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
