// Error values of the AI provider layer. An Error is empty (no error) or
// points at an immutable record with its text and, when it wraps another
// error, that cause. Fixed errors (sentinels) are recognised by identity
// through Is, also when wrapped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace modelprovider {

class Error {
 public:
  Error() = default;

  // A new error with this text and no cause.
  static Error New(std::string text);
  // A new error whose text is `format` with its one "{}" filled by the cause's text.
  static Error Wrap(fmt::string_view format, const Error& cause);

  explicit operator bool() const { return rec_ != nullptr; }
  const std::string& Text() const;
  Error Cause() const;
  // Whether this error or one of its causes is `target` (the same record).
  bool Is(const Error& target) const;
  bool operator==(const Error& other) const { return rec_ == other.rec_; }

 private:
  struct Record {
    std::string text;
    std::shared_ptr<const Record> cause;
  };
  explicit Error(std::shared_ptr<const Record> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<const Record> rec_;
};

// The end of a stream that its server closed normally.
const Error& EndOfStream();

template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
  return Error::New(fmt::format(format, std::forward<A>(args)...));
}

// A value or an error. A result may also hold neither (a provider that
// returns nothing); `value` is then empty and `err` false.
template <class T>
struct Result {
  std::optional<T> value;
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: a value converts
  Result(Error e) : err(std::move(e)) {}  // NOLINT: an error converts
};

}  // namespace modelprovider
