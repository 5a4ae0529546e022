#include "tools/duration.h"

#include <cstdint>

namespace tools {

namespace {

// The text is built backwards from the end of a fixed buffer.
class Backwards {
 public:
  void Put(std::string_view text) {
    pos_ -= text.size();
    text.copy(buf_ + pos_, text.size());
  }
  void PutInt(std::uint64_t v) {
    do {
      buf_[--pos_] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  }
  // Puts the fraction v / 10^prec without trailing zeros (and without the
  // point when it is zero); returns v / 10^prec.
  std::uint64_t PutFraction(std::uint64_t v, int prec) {
    bool significant = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      significant = significant || digit != '0';
      if (significant) buf_[--pos_] = digit;
      v /= 10;
    }
    if (significant) buf_[--pos_] = '.';
    return v;
  }
  std::string Text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[40];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negating in unsigned arithmetic keeps the most negative value right.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  Backwards out;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out.Put("ns");
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out.Put("\u00b5s");
    } else {
      prec = 6;
      out.Put("ms");
    }
    out.PutInt(out.PutFraction(u, prec));
  } else {
    out.Put("s");
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put("m");
      out.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put("h");
        out.PutInt(u);
      }
    }
  }
  if (negative) out.Put("-");
  return out.Text();
}

}  // namespace tools
