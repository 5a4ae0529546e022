/*
 * Remembers one working directory for the whole process and reads whole files relative to it. The
 * directory is stored once in a global under a once flag, and lookups by name go through it. The
 * path tests separate a missing path from a failed status call by looking at errno.
 */
#include "tools/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <mutex>

namespace tools {

namespace {

std::string g_start_directory;
std::once_flag g_start_once;

// Doubles the buffer while getcwd reports ERANGE; any other failure yields "." so that callers
// still have a usable relative prefix.
std::string currentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return buffer;
    }
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

// Must run before any other call that could overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

void RecordStartDirectory() {
  std::call_once(g_start_once, [] { g_start_directory = currentDirectory(); });
}

const std::string& StartDirectory() {
  RecordStartDirectory();
  return g_start_directory;
}

FileCheck IsFileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, {}};
    return {false, lastError()};
  }
  // Decided before the size test, because the size reported for a directory depends on the file
  // system.
  if (S_ISDIR(st.st_mode)) return {true, {}};
  return {st.st_size != 0, {}};
}

FileCheck IsFileNotExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {true, {}};
    return {false, lastError()};
  }
  return {false, {}};
}

std::optional<std::string> ReadRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type check
  // is reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor so that a directory or a FIFO is refused, never read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  // Only a hint: the loop reads until end of file, so a file that grew since fstat is still
  // returned whole.
  data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string FileGetContentFrom(const std::string& directory, std::string_view name) {
  // The first readable file wins, even an empty one, which then hides its namesake in the second
  // place.
  for (const char* place : {"/", "/../static/"}) {
    if (auto content = ReadRegularFile(directory + place + std::string(name))) return *content;
  }
  return {};
}

std::string FileGetContent(std::string_view name) {
  return FileGetContentFrom(StartDirectory(), name);
}

}  // namespace tools
