/*
 * Classifies a User-Agent text by searching it for each of a fixed list of substrings, ignoring
 * ASCII letter case.
 */
#include "tools/useragent.h"

#include <algorithm>

namespace tools {

namespace {

constexpr std::string_view kMobileWords[] = {
    "mobile", "ipod", "iphone", "android", "opera mini",
    "blackberry", "webos", "ucweb", "blazer", "psp",
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsMobile(std::string_view user_agent) {
  // Only the header's side is lowered, so the words in kMobileWords must stay lower-case or they
  // can't match.
  auto equal = [](char a, char b) { return asciiLower(a) == b; };
  return std::any_of(std::begin(kMobileWords), std::end(kMobileWords), [&](std::string_view word) {
    return std::search(user_agent.begin(), user_agent.end(), word.begin(), word.end(), equal) !=
           user_agent.end();
  });
}

}  // namespace tools
