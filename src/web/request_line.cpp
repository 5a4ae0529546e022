/*
 * Builds one log line per request in a fixed buffer and hands it to WriteStdoutLine in a single
 * call, with a time stamp cached per thread.
 */
#include "web/request_line.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "web/local_time.h"
#include "web/log_lines.h"
#include "web/log_text.h"

namespace web {

namespace {

// Picks the unit by size: 1,500,000 ns is 1500 µs and prints as 1.500ms.
std::string ShortDuration(std::chrono::nanoseconds d) {
  char buf[32];
  double us = d.count() / 1000.0;
  if (us < 1000) std::snprintf(buf, sizeof buf, "%.3fµs", us);
  else if (us < 1e6) std::snprintf(buf, sizeof buf, "%.3fms", us / 1000);
  else std::snprintf(buf, sizeof buf, "%.3fs", us / 1e6);
  return buf;
}

}  // namespace

// Being thread-local, the cache needs no lock. The returned string is overwritten when the same
// thread calls again in a later second.
const std::string& LocalStamp() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    const std::tm tm = LocalTime(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    text = buf;
    second = now;
  }
  return text;
}

void WriteRequestLine(const Request& req, int status, std::chrono::nanoseconds took) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "[tarvo] %s | %3d | %12s | %15s | %-7s \"%.700s\"\n", LocalStamp().c_str(), status,
                        ShortDuration(took).c_str(), req.remote_ip.c_str(), LogSafe(req.method).c_str(),
                        LogSafe(req.path).c_str());
  // snprintf returns the length it wanted, which can exceed the buffer, so the view is capped at
  // 1023 bytes.
  if (n > 0) WriteStdoutLine(std::string_view(line, std::min<std::size_t>(n, sizeof line - 1)));
}

}  // namespace web
