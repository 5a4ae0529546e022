// The process-id file "tarvo.sock": "<parent id>,<own id>", no line end.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace cmd {

inline constexpr const char* kPidFile = "tarvo.sock";

std::string FormatPidFile(pid_t parent, pid_t self);

// The ids in file order. Pieces that are not positive decimal numbers (blanks
// around them aside) are left out.
std::vector<pid_t> ParsePidFile(std::string_view text);

// Replaces the file at `path` in one step (mode 0666 before the umask).
bool WritePidFile(const std::string& path, pid_t parent, pid_t self);

}  // namespace cmd
