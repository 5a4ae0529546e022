/*
 * Limits the size of a log that the process writes through its standard descriptors. Both start
 * functions end in rotateEvery, whose thread calls RotateLogIfLarge, which shifts the files and
 * then has ReopenLog redirect the descriptors. The shift has to come first: opening the path
 * earlier would only find the full file again.
 */
#include "cmd/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/settings.h"
#include "tools/log_files.h"
#include "web/thread_name.h"

namespace cmd {

void ReopenLog(const std::string& path, std::initializer_list<int> fds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  // The descriptors then stay on the file they had, so output goes on there.
  if (fd < 0) return;
  for (int target : fds) ::dup2(fd, target);  // dup2 is atomic: no write is lost in between
  ::close(fd);
}

bool RotateLogIfLarge(const std::string& path, std::uint64_t max_bytes, int keep, std::initializer_list<int> fds) {
  struct stat st {};
  // A file that cannot be examined, such as a missing one, counts as not due.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < max_bytes) return false;
  if (!tools::ShiftLogFiles(path, keep)) return false;
  ReopenLog(path, fds);
  return true;
}

namespace {

void rotateEvery(std::string path, std::chrono::seconds interval, bool with_stderr) {
  // The thread is detached and loops until the process ends, so it owns its copy of the path. It
  // reads the settings once, and its first check comes after one full interval.
  std::thread([path = std::move(path), interval, with_stderr] {
    web::NameThisThread("log-rotation");
    const std::uint64_t max_bytes = common::LogRotateBytes();
    const int keep = common::LogKeepFiles();
    for (;;) {
      std::this_thread::sleep_for(interval);
      if (with_stderr) {
        RotateLogIfLarge(path, max_bytes, keep, {STDOUT_FILENO, STDERR_FILENO});
      } else {
        RotateLogIfLarge(path, max_bytes, keep, {STDOUT_FILENO});
      }
    }
  }).detach();
}

}  // namespace

void StartLogRotation(const std::string& path, std::chrono::seconds interval) { rotateEvery(path, interval, true); }

void StartStdoutRotation(std::chrono::seconds interval) {
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
  std::error_code ec;
  const std::string path = std::filesystem::read_symlink("/proc/self/fd/1", ec).string();
  if (ec || path.empty() || path.front() != '/') return;
  // Device and inode together identify a file. With "> a.log 2>&1" both descriptors move at
  // rotation; with "> a.log 2> b.log" standard error stays put.
  const bool same = ::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == out.st_dev && err.st_ino == out.st_ino;
  rotateEvery(path, interval, same);
}

}  // namespace cmd
