#include "tools/plainlog.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tools {

void LogPrintln(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2) per line, so lines from many threads never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

void LogFatal(std::string_view message) {
  LogPrintln(message);
  std::exit(1);
}

}  // namespace tools
