// The bytes of a request body: in memory, or in an unlinked temporary file
// that is mapped on demand, so a large upload never has to fit in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace web {

class BodyStore {
 public:
  static std::shared_ptr<BodyStore> FromString(std::string bytes);
  // Takes ownership of `fd`.
  static std::shared_ptr<BodyStore> FromFile(int fd, std::uint64_t size);

  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  std::uint64_t Size() const { return size_; }
  // All bytes; for a file body this maps the file (read-only) on first use.
  std::string_view View() const;

 private:
  BodyStore() = default;

  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::once_flag mapped_once_;
  mutable const char* map_ = nullptr;
};

// Creates an unlinked temporary file for a spilled body; -1 on failure.
int CreateSpillFile();

}  // namespace web
