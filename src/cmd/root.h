// The command line of tarvo: `server`, `install` and `stop`.
#pragma once

namespace cmd {

// Builds the application, then runs the command named by the arguments. Returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace cmd
