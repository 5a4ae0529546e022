// The database settings of config/mysql.json.
#pragma once

#include <string>
#include <string_view>

namespace common {

struct Mysql {
  std::string Server;
  std::string Port;  // decimal text, never parsed here
  std::string Database;
  std::string Username;
  std::string Password;
};

inline constexpr const char* ConfigDir = "config/";

// "config/mysql.json", relative to the working directory.
const std::string& MysqlConfPath();

// Member names match without regard to letter case; members that are not
// strings are skipped, unknown ones ignored. Text that is not one valid JSON
// document gives all five fields empty.
Mysql ParseMysqlConf(std::string_view text);

// Reads MysqlConfPath(); a missing or unreadable file gives all fields empty.
Mysql GetMysqlConf();
Mysql GetMysqlConf(const std::string& path);

// The installer's form: one member per line, tab-indented. The file is
// created or replaced readable by its owner only (0600). Returns the error
// text, "" on success.
std::string FormatMysqlConf(const Mysql& conf);
std::string WriteMysqlConf(const Mysql& conf, const std::string& path);

}  // namespace common
