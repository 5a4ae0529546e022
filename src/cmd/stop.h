#pragma once

#include <sys/types.h>

#include <string_view>

namespace cmd {

// Sends SIGTERM to the processes named in "tarvo.sock" that belong to the
// server. Always returns 0; the file is left in place.
int RunStop();

// Whether `pid` runs this same executable with the `server` command in this
// working directory. The parent id in "tarvo.sock" is often a shell, which
// must never be signalled, and an id of a stale file may by now belong to the
// server of another directory.
bool IsServerProcess(pid_t pid);

// Whether `pid` works in the directory this process works in.
bool SameWorkingDirectory(pid_t pid);

// Whether `pid` runs the executable file this process runs, or the file that
// was at its path before it was replaced (a rebuild while serving).
bool SameExecutable(pid_t pid);

// Whether a command line as in /proc/<pid>/cmdline (arguments ended by NUL)
// names the `server` command after the program name.
bool NamesServerCommand(std::string_view cmdline);

}  // namespace cmd
