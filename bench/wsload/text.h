// Text and output helpers shared by the load tools: formatting, the few JSON
// members they read out of pushes, address lists, "RESULT key value" lines.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsload {

[[noreturn]] inline void Die(const std::string& tool, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", tool.c_str(), what.c_str());
  std::exit(1);
}

inline void Result(const std::string& key, double value) {
  std::printf("RESULT %s %.2f\n", key.c_str(), value);
  std::fflush(stdout);
}

inline void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <class... Args>
std::string Fmt(const char* format, Args... args) {
  char out[512];
  std::snprintf(out, sizeof out, format, args...);
  return out;
}

// The text value of the first member `key` in a JSON text, when it is a text
// without escapes (all the values the tools look for are).
inline std::optional<std::string_view> TextMember(std::string_view json, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at += quoted.size();
  while (at < json.size() && (json[at] == ' ' || json[at] == ':')) ++at;
  if (at >= json.size() || json[at] != '"') return std::nullopt;
  std::size_t end = json.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return json.substr(at + 1, end - at - 1);
}

// The decimal number that follows `prefix` and ends the text.
inline std::optional<long> NumberAfter(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.empty()) return std::nullopt;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// `first`.a.b.c from a number: distinct client addresses, so that the
// server's per-address limiter does not refuse the load.
inline std::string ForwardedAddress(long n, int first = 10) {
  return Fmt("%d.%ld.%ld.%ld", first, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    std::size_t at = s.find(sep, from);
    if (at == std::string::npos) at = s.size();
    if (at > from) out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

// Walks a command line of "--name value" options.
class ArgWalk {
 public:
  ArgWalk(int argc, char** argv, const char* tool) : argc_(argc), argv_(argv), tool_(tool) {}
  // The next option's name; false at the end.
  bool Next(std::string& name) {
    if (++at_ >= argc_) return false;
    name = argv_[at_];
    return true;
  }
  std::string Value() {
    if (at_ + 1 >= argc_) Die(tool_, "missing value of " + std::string(argv_[at_]));
    return argv_[++at_];
  }
  // Sets a whole-number option (at least 1) named in `table`; false when `name` is none of them.
  template <std::size_t N>
  bool Count(const std::string& name, const std::pair<const char*, int*> (&table)[N]) {
    for (const auto& [option, target] : table) {
      if (name != option) continue;
      *target = std::max(1, std::atoi(Value().c_str()));
      return true;
    }
    return false;
  }

 private:
  int argc_;
  char** argv_;
  const char* tool_;
  int at_ = 0;
};

struct Endpoint {
  std::string host;
  unsigned short port = 0;
};

// "http://HOST:PORT"; nullopt when it is not of that form.
inline std::optional<Endpoint> ParseUrl(std::string url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  url = url.substr(scheme.size());
  std::size_t colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Endpoint{url.substr(0, colon), static_cast<unsigned short>(std::atoi(url.c_str() + colon + 1))};
}

}  // namespace wsload
