/*
 * Converts between time_t and the GMT date text of HTTP headers, with the current date cached per
 * thread.
 */
#include "web/http_date.h"

namespace web {

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const std::string& HttpDateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    text = HttpDate(now);
    second = now;
  }
  return text;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so text after GMT shows up here and the date is refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace web
