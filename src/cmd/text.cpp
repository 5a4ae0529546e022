/*
 * Cuts a text at a separator into trimmed views of the caller's buffer, so the pieces must not
 * outlive it.
 */
#include "cmd/text.h"

namespace cmd {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::vector<std::string_view> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.push_back(trimSpace(text.substr(0, at)));
    // The rest after the last separator is a piece too: "a, ,b" gives "a", "" and "b", and an
    // empty text gives one empty piece.
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace cmd
