/*
 * Loads and saves the database settings as a flat JSON object of five strings. Reading goes from
 * GetMysqlConf through ParseMysqlConf and reports no errors: a file or text that cannot be used
 * leaves the fields empty. Writing goes from FormatMysqlConf to WriteMysqlConf, which returns its
 * error as text that starts with the path. Both sides use the same member names, so what is
 * written can be read back.
 */
#include "common/mysql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace common {

namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

const std::string& MysqlConfPath() {
  static const std::string path = std::string(ConfigDir) + "mysql.json";
  return path;
}

Mysql ParseMysqlConf(std::string_view text) {
  Mysql conf;
  // With exceptions off, bad text gives a discarded value instead of a throw.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return conf;
  std::string* fields[] = {&conf.Server, &conf.Port, &conf.Database, &conf.Username, &conf.Password};
  const char* names[] = {"Server", "Port", "Database", "Username", "Password"};
  // Members come in document order, so of "server" and "SERVER" the later one wins.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) continue;
    for (std::size_t i = 0; i < 5; ++i) {
      if (EqualsIgnoreCase(key, names[i])) *fields[i] = value.get<std::string>();
    }
  }
  return conf;
}

Mysql GetMysqlConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return ParseMysqlConf(text.str());
}

Mysql GetMysqlConf() { return GetMysqlConf(MysqlConfPath()); }

std::string FormatMysqlConf(const Mysql& conf) {
  std::string out = "{\n";
  auto member = [&out](const char* name, const std::string& value, bool last) {
    out += "\t\"";
    out += name;
    out += "\":\"";
    AppendJsonString(out, value);
    out += last ? "\"\n" : "\",\n";
  };
  member("Server", conf.Server, false);
  member("Port", conf.Port, false);
  member("Database", conf.Database, false);
  member("Username", conf.Username, false);
  member("Password", conf.Password, true);
  out += "}\n";
  return out;
}

std::string WriteMysqlConf(const Mysql& conf, const std::string& path) {
  const std::string text = FormatMysqlConf(conf);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  // An older file may have been readable by others.
  std::string error;
  // The mode given to open counts only for a new file, so an old one is narrowed here, before the
  // password is written.
  if (::fchmod(fd, 0600) != 0) error = path + ": " + std::strerror(errno);
  std::size_t done = 0;
  while (error.empty() && done < text.size()) {
    // write may take only part of the text, so done moves on by what it took; a call broken by a
    // signal is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": " + std::strerror(errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The descriptor is closed after a failure too, and the earlier error is kept because it names
  // the first cause.
  if (::close(fd) != 0 && error.empty()) error = path + ": " + std::strerror(errno);
  return error;
}

}  // namespace common
