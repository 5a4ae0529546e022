#pragma once

namespace cmd {

// Ends the process at once with `status` after flushing standard output and
// the logs.
// Background threads may still be running, so no static destructor is run.
[[noreturn]] void ExitNow(int status);

}  // namespace cmd
