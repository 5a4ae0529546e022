#include "tools/ip.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tools/ipdb.h"

namespace tools {

namespace {

// The database (megabytes) stays in memory and is read again only when its
// file changed: a look-up costs one stat instead of a read of the whole file.
// A change is seen in the file's identity, size or modification time; as the
// time is kept in steps of a few milliseconds, a file changed shortly before
// it was read may change again unseen, so it is read again until it has not
// changed for a while before its reading.
constexpr auto kSettled = std::chrono::seconds(2);
constexpr std::size_t kMaxFiles = 8;

struct Snapshot {
  struct stat st {};
  std::chrono::system_clock::time_point read_at;
  std::shared_ptr<const ipdb::Reader> reader;  // null when damaged
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool Settled(const Snapshot& s) {
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(s.st.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st.st_mtim.tv_nsec)));
  return modified + kSettled <= s.read_at;
}

std::shared_ptr<const ipdb::Reader> CurrentDatabase(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, Snapshot> files;

  Snapshot next;
  if (::stat(path.c_str(), &next.st) != 0 || !S_ISREG(next.st.st_mode)) {
    std::lock_guard lock(mu);
    files.erase(path);  // a removed database keeps no memory
    return nullptr;
  }
  {
    std::lock_guard lock(mu);
    auto it = files.find(path);
    if (it != files.end() && SameFile(it->second.st, next.st) && Settled(it->second)) return it->second.reader;
  }
  // Read outside the lock: two callers may read the same file at once.
  next.read_at = std::chrono::system_clock::now();
  if (auto reader = ipdb::Reader::FromFile(path)) next.reader = std::make_shared<const ipdb::Reader>(std::move(*reader));
  std::lock_guard lock(mu);
  if (files.size() >= kMaxFiles && !files.count(path)) files.clear();
  files[path] = next;
  return next.reader;
}

}  // namespace

std::optional<IpLocation> ParseIp(std::string_view address) {
  return ParseIp(address, kIpDatabasePath);
}

std::optional<IpLocation> ParseIp(std::string_view address, const std::string& database_path) {
  // Checked first so that a malformed address never costs a look at the database.
  if (!ipdb::ParseAddress(address)) return std::nullopt;
  auto reader = CurrentDatabase(database_path);
  if (!reader) return std::nullopt;
  auto fields = reader->Find(address, "CN");
  if (!fields) return std::nullopt;
  auto value = [&](const char* name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  return IpLocation{value("country_name"), value("region_name"), value("city_name")};
}

}  // namespace tools
