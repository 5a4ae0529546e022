/*
 * Derives a token from the paths and contents of the files below a directory. List gathers path,
 * size and time of each file that counts; Current compares them with the previous look and hashes
 * the contents only when something differs. One mutex guards the remembered list, time and token,
 * and Current holds it while reading files, so other callers, those of Known included, wait
 * meanwhile.
 */
#include "web/asset_version.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace web {

namespace fs = std::filesystem;

namespace {

bool Precompressed(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".br" || ext == ".gz";
}

// FNV-1a: the token only has to change with the contents, no one gains by
// making two trees share one.
void Mix(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
}

}  // namespace

AssetVersion::AssetVersion(std::string root, std::vector<std::string> skipped, std::chrono::milliseconds recheck)
    : root_(std::move(root)), skipped_(std::move(skipped)), recheck_(recheck) {}

std::vector<AssetVersion::Entry> AssetVersion::List() const {
  std::vector<Entry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root_);
    // Skipped names match at the top level only: with "uploads" skipped, "css/uploads" still
    // counts.
    if (it.depth() == 0 && it->is_directory(ec) &&
        std::find(skipped_.begin(), skipped_.end(), rel.string()) != skipped_.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || Precompressed(rel)) continue;
    auto size = it->file_size(ec);
    auto time = it->last_write_time(ec);
    if (ec) continue;
    out.push_back({rel.generic_string(), size,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()});
  }
  // Directory order is unspecified; sorting keeps it from affecting the comparison and the hash.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

std::string AssetVersion::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now - checked_ < recheck_) return token_;
  checked_ = now;
  std::vector<Entry> entries = List();
  const bool same = entries.size() == entries_.size() &&
                    std::equal(entries.begin(), entries.end(), entries_.begin(), [](const Entry& a, const Entry& b) {
                      return a.path == b.path && a.size == b.size && a.mtime_ns == b.mtime_ns;
                    });
  if (same && !token_.empty()) return token_;
  std::uint64_t h = 14695981039346656037ull;
  for (const Entry& e : entries) {
    Mix(h, e.path);
    // The zero byte cannot occur in a path, so it marks the path's end: path "ab" with contents
    // "c" hashes other bytes than "a" with "bc".
    Mix(h, std::string_view("\0", 1));
    std::ifstream in(root_ + "/" + e.path, std::ios::binary);
    // The last, short block makes read fail while gcount still tells its length, so the loop tests
    // both.
    char buf[16384];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) Mix(h, std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  entries_ = std::move(entries);
  token_ = std::string(hex, 12);
  return token_;
}

std::string AssetVersion::Known() const {
  // Empty until Current has run once.
  std::lock_guard lock(mu_);
  return token_;
}

}  // namespace web
