#include "cmd/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace cmd {

void ReopenLog(const std::string& path, std::initializer_list<int> fds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (int target : fds) ::dup2(fd, target);  // dup2 is atomic: no write is lost in between
  ::close(fd);
}

bool RotateLogIfLarge(const std::string& path, std::uint64_t max_bytes, int keep, std::initializer_list<int> fds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < max_bytes) return false;
  for (int n = keep - 1; n >= 1; --n) {
    std::rename((path + "." + std::to_string(n)).c_str(), (path + "." + std::to_string(n + 1)).c_str());
  }
  if (std::rename(path.c_str(), (path + ".1").c_str()) != 0) return false;
  ReopenLog(path, fds);
  return true;
}

void StartLogRotation(const std::string& path, std::chrono::seconds interval) {
  std::thread([path, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      RotateLogIfLarge(path, kLogRotateBytes, kLogKeepFiles, {STDOUT_FILENO, STDERR_FILENO});
    }
  }).detach();
}

}  // namespace cmd
