// Location of a client address from the IPDB city database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools {

struct IpLocation {
  std::string country_name;
  std::string region_name;
  std::string city_name;
};

inline constexpr const char* kIpDatabasePath = "./config/city.free.ipdb";

// Looks the address up in kIpDatabasePath, names in Chinese ("CN"). The database is kept in
// memory and read again when its file changes, so a replaced database takes effect at the
// next call. Nothing when the file is missing or damaged, or the address is invalid or not
// listed. Safe from any thread.
std::optional<IpLocation> ParseIp(std::string_view address);
std::optional<IpLocation> ParseIp(std::string_view address, const std::string& database_path);

}  // namespace tools
