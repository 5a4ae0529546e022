/*
 * Writes and reads the small file that holds two process ids. Writing goes through a temporary
 * file and a rename, so a reader of the path finds the old text or the new, not a half-written
 * one.
 */
#include "cmd/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "cmd/text.h"

namespace cmd {
namespace {

bool parsePid(std::string_view piece, pid_t* out) {
  if (piece.empty()) return false;
  long long value = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
    // Checked after each digit, so a long run of digits is refused before value can overflow.
    if (value > std::numeric_limits<pid_t>::max()) return false;
  }
  // Zero is no single process: kill would take it as the caller's whole group.
  if (value == 0) return false;
  *out = static_cast<pid_t>(value);
  return true;
}

}  // namespace

std::string FormatPidFile(pid_t parent, pid_t self) { return fmt::format("{},{}", parent, self); }

std::vector<pid_t> ParsePidFile(std::string_view text) {
  std::vector<pid_t> ids;
  for (std::string_view piece : SplitTrimmed(text, ',')) {
    pid_t pid = 0;
    // Bad pieces leave no gap: "12,x,34" gives 12 and 34.
    if (parsePid(piece, &pid)) ids.push_back(pid);
  }
  return ids;
}

bool WritePidFile(const std::string& path, pid_t parent, pid_t self) {
  const std::string text = FormatPidFile(parent, self);
  const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that it also runs after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace cmd
