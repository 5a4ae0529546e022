#include "tools/ip.h"

#include "tools/ipdb.h"

namespace tools {

std::optional<IpLocation> ParseIp(std::string_view address) {
  return ParseIp(address, kIpDatabasePath);
}

std::optional<IpLocation> ParseIp(std::string_view address, const std::string& database_path) {
  // Checked first so that a malformed address never costs a read of the database.
  if (!ipdb::ParseAddress(address)) return std::nullopt;
  auto reader = ipdb::Reader::FromFile(database_path);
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
