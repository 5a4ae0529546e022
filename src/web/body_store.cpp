/*
 * Keeps a request body as a string or as a file descriptor, both read through View. An
 * UploadedFile is a slice of such a store, given by offset and size, and its methods check that
 * the slice fits before copying from it. A failed mapping shows as an empty view, which a
 * non-empty slice does not fit. Views point into the store and must not outlive it.
 */
#include "web/body_store.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/context.h"

namespace web {

std::shared_ptr<BodyStore> BodyStore::FromString(std::string bytes) {
  std::shared_ptr<BodyStore> store(new BodyStore);
  // Taken before the move, after which the length of `bytes` is unspecified.
  store->size_ = bytes.size();
  store->memory_ = std::move(bytes);
  return store;
}

std::shared_ptr<BodyStore> BodyStore::FromFile(int fd, std::uint64_t size) {
  std::shared_ptr<BodyStore> store(new BodyStore);
  store->fd_ = fd;
  store->size_ = size;
  return store;
}

BodyStore::~BodyStore() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
  if (fd_ >= 0) ::close(fd_);
}

std::string_view BodyStore::View() const {
  if (fd_ < 0) return memory_;
  // mmap refuses a length of zero.
  if (size_ == 0) return {};
  // Concurrent first calls wait for a single mapping. A failed one is not tried again, as the
  // lambda still returns normally.
  std::call_once(mapped_once_, [this] {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p != MAP_FAILED) map_ = static_cast<const char*>(p);
  });
  return map_ ? std::string_view(map_, size_) : std::string_view{};
}

int CreateSpillFile() {
  const char* dir = std::getenv("TMPDIR");
  // mkstemp writes the chosen name over the X characters, so it needs a modifiable string.
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tarvo-body-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return -1;
  ::unlink(pattern.c_str());
  return fd;
}

bool UploadedFile::SaveTo(const std::string& path, std::string* error) const {
  std::string_view bytes = store ? store->View() : std::string_view{};
  if (offset + size > bytes.size()) {
    if (error) *error = "upload data is not available";
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = std::string("open ") + path + ": " + std::strerror(errno);
    return false;
  }
  const char* p = bytes.data() + offset;
  std::uint64_t left = size;
  while (left > 0) {
    // write may take fewer bytes than asked; the pointer and the remainder move on by what it
    // took.
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::string("write ") + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    p += w;
    left -= static_cast<std::uint64_t>(w);
  }
  // Some write errors are reported only at close, so success is not certain before it.
  if (::close(fd) != 0) {
    if (error) *error = std::string("close ") + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string UploadedFile::Head(std::size_t n) const {
  std::string_view bytes = store ? store->View() : std::string_view{};
  if (offset + size > bytes.size()) return {};
  // The limit to `size` keeps bytes that follow the slice in the body from showing up here.
  return std::string(bytes.substr(offset, std::min<std::uint64_t>(n, size)));
}

std::string UploadedFile::ReadAll() const {
  std::string_view bytes = store ? store->View() : std::string_view{};
  if (offset + size > bytes.size()) return {};
  return std::string(bytes.substr(offset, size));
}

}  // namespace web
