/*
 * Makes outside text fit for a single log line by copying printable and UTF-8 bytes and spelling
 * out control bytes.
 */
#include "web/log_text.h"

namespace web {

void AppendLogSafe(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and get escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
}

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLogSafe(out, text);
  return out;
}

void AppendLogSafeLine(std::string& out, std::string_view line) {
  // Only one final newline counts as the line's end; earlier ones are escaped.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  AppendLogSafe(out, line);
  out.push_back('\n');
}

std::string LogSafeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  AppendLogSafeLine(out, line);
  return out;
}

}  // namespace web
