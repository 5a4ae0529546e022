/*
 * Stops a running server by sending SIGTERM to the ids in the pid file, after checking each one
 * against /proc. RunStop reads the file and IsServerProcess decides per id, asking for the same
 * executable, the same working directory and a command line that names "server". A /proc entry
 * that cannot be read counts as no match, so a doubtful id is left alone.
 */
#include "cmd/stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cmd/pidfile.h"
#include "tools/file.h"

namespace cmd {
namespace {

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a full buffer is treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

bool SameExecutable(pid_t pid) {
  struct stat self {}, other {};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  if (::stat(procPath(pid, "exe").c_str(), &other) != 0) return false;
  if (self.st_dev == other.st_dev && self.st_ino == other.st_ino) return true;

  // After a rebuild the old process keeps its old inode, and Linux shows its path with a suffix:
  // "/srv/app (deleted)" matches the own path "/srv/app".
  constexpr std::string_view kDeleted = " (deleted)";
  std::string own = readLink("/proc/self/exe");
  std::string theirs = readLink(procPath(pid, "exe"));
  if (own.empty() || !theirs.ends_with(kDeleted)) return false;
  theirs.resize(theirs.size() - kDeleted.size());
  return theirs == own;
}

bool NamesServerCommand(std::string_view cmdline) {
  bool program = true;
  while (!cmdline.empty()) {
    std::size_t end = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, end);
    // The first argument is the program name: "server\0stop\0" gives false, "app\0server\0" gives
    // true.
    if (!program && arg == "server") return true;
    program = false;
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return false;
}

bool SameWorkingDirectory(pid_t pid) {
  struct stat self {}, other {};
  if (::stat(".", &self) != 0 || ::stat(procPath(pid, "cwd").c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

bool IsServerProcess(pid_t pid) {
  // kill takes 0 and negative ids as process groups, so they are turned away first.
  if (pid <= 0 || !SameExecutable(pid) || !SameWorkingDirectory(pid)) return false;
  std::optional<std::string> cmdline = tools::ReadRegularFile(procPath(pid, "cmdline"));
  return cmdline && NamesServerCommand(*cmdline);
}

int RunStop() {
  std::optional<std::string> text = tools::ReadRegularFile(kPidFile);
  if (!text) return 0;
  for (pid_t pid : ParsePidFile(*text)) {
    if (IsServerProcess(pid)) ::kill(pid, SIGTERM);
  }
  return 0;
}

}  // namespace cmd
