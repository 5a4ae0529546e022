/*
 * Errors are shared pointers to immutable records, so a copy is the same error, and wrapping links
 * a new record to its cause's record for Is to follow.
 */
#include "library/modelprovider/error.h"

namespace modelprovider {

Error Error::New(std::string text) { return Error(std::make_shared<const Record>(Record{std::move(text), nullptr})); }

Error Error::Wrap(fmt::string_view format, const Error& cause) {
  std::string text = fmt::vformat(format, fmt::make_format_args(cause.Text()));
  return Error(std::make_shared<const Record>(Record{std::move(text), cause.rec_}));
}

const Error& EndOfStream() {
  static const Error eof = Error::New("EOF");
  return eof;
}

const std::string& Error::Text() const {
  static const std::string none;
  return rec_ ? rec_->text : none;
}

Error Error::Cause() const { return rec_ ? Error(rec_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; otherwise records are compared by address, so
  // equal texts do not match.
  if (!target.rec_) return !rec_;
  for (const Record* r = rec_.get(); r; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  return false;
}

}  // namespace modelprovider
