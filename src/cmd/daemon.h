// Daemon mode: one executable in three roles, told apart by a generation
// number in the environment. The launcher (none, 0) starts the supervisor (1)
// in a new session and returns to the shell; the supervisor restarts the
// worker (2) under limits; only the worker serves.
#pragma once

#include <string>
#include <vector>

namespace cmd {

inline constexpr const char* kGenerationVariable = "TARVO_DAEMON_GENERATION";

// Runs this process's role. Returns only in the worker. `args` is the whole
// command line, which each child runs again.
void EnterDaemonMode(const std::vector<std::string>& args);

// The generation in the variable's text; 0 when unset or not a number.
int ParseGeneration(const char* text);

// A waitpid status in words: "<nil>", "exit status 3", "signal: killed".
std::string DescribeExit(int wait_status);

}  // namespace cmd
