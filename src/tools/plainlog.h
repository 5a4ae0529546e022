// The plain process log on standard error: "YYYY/MM/DD hh:mm:ss message".
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tools {

// Writes one whole line; safe from any thread.
void LogPrintln(std::string_view message);

template <class... A>
void LogPrintf(fmt::format_string<A...> format, A&&... args) {
  LogPrintln(fmt::format(format, std::forward<A>(args)...));
}

// Writes the message and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace tools
