// The structured log: one line per entry,
//   2025-05-01T14:03:07.250+0800 info controller/chat.cpp:42 controller::SendMessageV2 message {"k":1}
// with time, level, caller (directory/file:line), calling function, message and,
// when given, a JSON object of fields. Nothing is written before Init.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace logger {

enum class Level { Debug, Info, Warn, Error };

// Sets up the log on `path` (appending; "/dev/stdout" means this process's
// standard output). Returns false, keeping the previous output, when the path
// cannot be opened.
bool Init(const std::string& path);
bool InitDefault();  // Init("/dev/stdout")

// A format string and the place of the call that passed it.
template <class... A>
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
  Format(fmt::basic_runtime<char> s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}

  fmt::format_string<A...> text;
  std::source_location where;
};
template <class... A>
using FormatFor = Format<std::type_identity_t<A>...>;

// The first operand of Error, carrying the place of the call.
struct Operand {
  template <class T>
  Operand(const T& value, std::source_location w = std::source_location::current())
      : text(fmt::to_string(value)), is_text(std::is_convertible_v<const T&, std::string_view>), where(w) {}

  std::string text;
  bool is_text;
  std::source_location where;
};

namespace detail {
bool Enabled();
void Write(Level level, const std::source_location& where, std::string_view message, std::string_view fields);

// Operands are joined as Go's fmt.Sprint joins them: a blank only between two
// operands of which neither is a text.
template <class... A>
std::string Join(const Operand& first, const A&... rest) {
  std::string out = first.text;
  bool previous_text = first.is_text;
  [[maybe_unused]] const auto append = [&](const auto& value) {
    const bool text = std::is_convertible_v<decltype(value), std::string_view>;
    if (!text && !previous_text) out.push_back(' ');
    out += fmt::to_string(value);
    previous_text = text;
  };
  (append(rest), ...);
  return out;
}
}  // namespace detail

// An entry builder with structured fields, written after the message.
class Entry {
 public:
  Entry() = default;
  explicit Entry(const nlohmann::json& fields);

  template <class... A>
  void Debugf(FormatFor<A...> format, A&&... args) const {
    write(Level::Debug, format.where, format.text, fmt::make_format_args(args...));
  }
  template <class... A>
  void Infof(FormatFor<A...> format, A&&... args) const {
    write(Level::Info, format.where, format.text, fmt::make_format_args(args...));
  }
  template <class... A>
  void Warnf(FormatFor<A...> format, A&&... args) const {
    write(Level::Warn, format.where, format.text, fmt::make_format_args(args...));
  }
  template <class... A>
  void Errorf(FormatFor<A...> format, A&&... args) const {
    write(Level::Error, format.where, format.text, fmt::make_format_args(args...));
  }

 private:
  void write(Level level, const std::source_location& where, fmt::string_view format, fmt::format_args args) const;

  std::string fields_;  // the JSON text, "" for none
};

Entry With(const nlohmann::json& fields);

template <class... A>
void Debugf(FormatFor<A...> format, A&&... args) {
  Entry().Debugf(format, std::forward<A>(args)...);
}
template <class... A>
void Infof(FormatFor<A...> format, A&&... args) {
  Entry().Infof(format, std::forward<A>(args)...);
}
template <class... A>
void Warnf(FormatFor<A...> format, A&&... args) {
  Entry().Warnf(format, std::forward<A>(args)...);
}
template <class... A>
void Errorf(FormatFor<A...> format, A&&... args) {
  Entry().Errorf(format, std::forward<A>(args)...);
}

template <class... A>
void Error(const Operand& first, const A&... rest) {
  if (!detail::Enabled()) return;
  detail::Write(Level::Error, first.where, detail::Join(first, rest...), {});
}

// "2025-05-01T14:03:07.250+0800" in the local zone.
std::string FormatTime(std::chrono::system_clock::time_point when);

// "lastdir/file.cpp:line" of a source location.
std::string CallerOf(const std::source_location& where);

// Reduces a compiler-made function signature ("void ns::C::f(int) const") to
// the qualified name ("ns::C::f"); text it cannot take apart comes back as is.
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace logger
