#pragma once

namespace cmd {

// Runs the statements of "import.sql" on the shared database and creates
// "./install.lock". Returns the exit status (0 or 1).
int RunInstall();

}  // namespace cmd
