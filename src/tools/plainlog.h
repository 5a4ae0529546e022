// The plain process log on standard error: "YYYY/MM/DD hh:mm:ss message".
// Lines are queued for the process's log writer; control bytes from outside
// are written as \n, \r, \t or \xNN, so that a value cannot end the line or
// forge another one.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "web/log_text.h"

namespace tools {

// Writes one whole line, every control byte of `message` escaped (a final
// line end is the line's own); safe from any thread.
void LogPrintln(std::string_view message);

namespace detail {
// Writes the line as it is: its outside parts were escaped already.
void WritePlainLine(std::string message);

template <class T>
decltype(auto) Escaped(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return web::LogSafe(std::string_view(value));
  } else {
    return (value);
  }
}
}  // namespace detail

// The format text is the program's own and is written as it is; the
// arguments come from outside and are escaped.
template <class... A>
void LogPrintf(fmt::format_string<A...> format, A&&... args) {
  detail::WritePlainLine(fmt::format(fmt::runtime(fmt::string_view(format)), detail::Escaped(args)...));
}

// Writes the message, waits (a while at most) for the logs to be written and
// ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace tools
