/*
 * Parses number parameters strictly, turning whatever it cannot use into 0.
 */
#include "controller/numbers.h"

#include <charconv>

namespace controller {

std::uint64_t WholeNumber(std::string_view text) {
  const char* begin = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a minus but no plus, so "+5" needs this to give 5.
  if (begin != last && *begin == '+') ++begin;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(begin, last, value);
  if (ec != std::errc() || end != last || value < 0) return 0;
  return static_cast<std::uint64_t>(value);
}

}  // namespace controller
