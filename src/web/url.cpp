/*
 * Takes apart the encoded text of a request and escapes text for HTML. Queries and targets are
 * split at their separators first and decoded by PercentDecode afterwards, so an encoded separator
 * stays data. TrimBlanks returns a view into the caller's text, which must outlive it, while the
 * parsers return strings of their own. The functions share no state, so threads may call them at
 * the same time.
 */
#include "web/url.h"

namespace web {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end fails, while in "a%41" i is 1 and 3
      // < 4 passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ValueMap ParseQuery(std::string_view query) {
  ValueMap values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is checked, so the skips below cannot loop for ever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    // The multimap keeps repeated keys: "a=1&a=2" gives both values, in that order.
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

std::map<std::string, std::string, std::less<>> ParseCookies(std::string_view header) {
  std::map<std::string, std::string, std::less<>> cookies;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = TrimBlanks(part.substr(0, eq));
    std::string_view value = TrimBlanks(part.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    cookies.emplace(std::string(name), std::string(value));
  }
  return cookies;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an added entity is not escaped
      // again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  std::size_t question = target.find('?');
  // A "+" stays literal in a path, and "%3F" is decoded after the split, so it becomes a "?"
  // within the path.
  auto decoded = PercentDecode(target.substr(0, question), false);
  if (!decoded || decoded->empty() || decoded->front() != '/') return false;
  // Such a path could only forge lines in logs or headers.
  if (decoded->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
  *path = std::move(*decoded);
  // Without this, a target with no "?" would leave an older query in the caller's string.
  raw_query->clear();
  if (question != std::string_view::npos) raw_query->assign(target.substr(question + 1));
  return true;
}

}  // namespace web
