/*
 * Joins time stamp, message and a line end into one string and queues it for standard error;
 * LogFatal flushes before exiting, because queued lines could otherwise be lost.
 */
#include "tools/plainlog.h"

#include <cstdlib>
#include <string>

#include "web/log_lines.h"

namespace tools {

namespace detail {

void WritePlainLine(std::string message) {
  const std::string& stamp = web::PlainLogStamp();
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp).append(message);
  if (line.back() != '\n') line.push_back('\n');
  web::WriteStderrText(std::move(line));
}

}  // namespace detail

void LogPrintln(std::string_view message) { detail::WritePlainLine(web::LogSafeLine(message)); }

void LogFatal(std::string_view message) {
  LogPrintln(message);
  web::FlushLogs();
  std::exit(1);
}

}  // namespace tools
