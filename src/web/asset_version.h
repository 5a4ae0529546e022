// A short token that names the present contents of a directory of static
// files, for addresses that may be kept by browsers for a year: a page that
// puts it into its links gets fresh files after every change, and a file
// requested under a token that is no longer the present one is not kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace web {

class AssetVersion {
 public:
  // Files below `skipped` sub-directories of `root` (uploads, server-side
  // templates) and the precompressed copies (.br, .gz) do not count.
  AssetVersion(std::string root, std::vector<std::string> skipped,
               std::chrono::milliseconds recheck = std::chrono::seconds(2));

  // The token for the files as they are now; looks at the files again when
  // the last look is older than `recheck`, and reads them only when one's
  // size or time changed. Blocks on the file system: not for an I/O thread.
  std::string Current();
  // The token of the last look, without looking.
  std::string Known() const;

 private:
  struct Entry {
    std::string path;
    std::uint64_t size;
    std::int64_t mtime_ns;
  };
  std::vector<Entry> List() const;

  const std::string root_;
  const std::vector<std::string> skipped_;
  const std::chrono::milliseconds recheck_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};
  std::vector<Entry> entries_;
  std::string token_;
};

}  // namespace web
