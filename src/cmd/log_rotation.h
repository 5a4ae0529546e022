// Size-based rotation of the daemon's log file (logs/tarvo.log): the worker
// checks the size now and then and, past the limit, renames the file to
// tarvo.log.1 (older ones move up to .2, .3; the oldest is dropped) and points
// its standard output and error at a fresh file.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace cmd {

// When the file at `path` holds `max_bytes` or more: shifts the old files,
// renames it to `path`.1, creates a new one and makes each of `fds` refer to
// it. True when it rotated.
bool RotateLogIfLarge(const std::string& path, std::uint64_t max_bytes, int keep, std::initializer_list<int> fds);

// Makes each of `fds` append to the file now at `path` (another process may
// have rotated it).
void ReopenLog(const std::string& path, std::initializer_list<int> fds);

// Checks the file at `path`, which standard output and standard error write
// to, every `interval` on a thread of its own; size and kept copies come
// from the settings (TARVO_LOG_ROTATE_MB, TARVO_LOG_KEEP_FILES).
void StartLogRotation(const std::string& path, std::chrono::seconds interval);

// The same for a standard output that is a regular file (a server in the
// foreground whose output was sent to a file: the statement log and the
// structured log go there); standard error too where it is the same file.
// Nothing for a terminal or a pipe, which their reader empties.
void StartStdoutRotation(std::chrono::seconds interval);

}  // namespace cmd
