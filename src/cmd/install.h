#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/application.h"

namespace cmd {

// Runs the statements of "import.sql" on the shared database and creates
// "./install.lock". Returns the exit status (0 or 1).
int RunInstall(Application& application);

// Cuts an SQL text at every ";" (quotes and comments are not looked at),
// trims each piece and leaves out the empty ones.
std::vector<std::string> SplitSqlStatements(std::string_view text);

}  // namespace cmd
