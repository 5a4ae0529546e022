#include "tools/base64.h"

#include <array>
#include <cstdint>
#include <utility>

namespace tools {

namespace {

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

struct Decoded {
  std::string bytes;
  bool stopped = false;       // met a character outside the alphabet
  std::size_t tail = 0;       // characters in the final, incomplete group
  bool tail_bits = false;     // that group has non-zero bits beyond its last byte
};

bool isBreak(char c) { return c == '\r' || c == '\n'; }

// Whether `rest`, which starts at the first "=", closes a final group of `count` characters
// exactly: "==" after two, "=" after three, then nothing (line breaks aside, when skipped).
bool closesGroup(std::string_view rest, std::size_t count, bool skip_breaks) {
  if (count != 2 && count != 3) return false;
  std::size_t pads = 0;
  for (char c : rest) {
    if (skip_breaks && isBreak(c)) continue;
    if (c != '=') return false;
    ++pads;
  }
  return pads == 4 - count;
}

// Decodes whole groups of four and a final group of two or three characters; at the first
// character outside the alphabet the bytes before its group are kept. With `padded`, "=" that
// closes the final group correctly ends the text instead.
Decoded decode(std::string_view text, const DecodeTable& table, bool skip_breaks, bool padded) {
  Decoded result;
  std::string& out = result.bytes;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_breaks && isBreak(c)) continue;
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (padded && c == '=' && closesGroup(text.substr(i), count, skip_breaks)) break;
      result.stopped = true;
      return result;
    }
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8 & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  result.tail = count;
  if (count == 2) {
    out.push_back(static_cast<char>(group >> 4));
    result.tail_bits = (group & 0x0f) != 0;
  } else if (count == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2 & 0xff));
    result.tail_bits = (group & 0x03) != 0;
  }
  return result;
}

}  // namespace

std::string Base64Decode(std::string_view text) {
  return decode(text, kStdTable, true, true).bytes;
}

std::string Base64StdEncode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  Decoded d = decode(text, kUrlTable, false, false);
  if (d.stopped || d.tail == 1 || d.tail_bits) return std::nullopt;
  return std::move(d.bytes);
}

}  // namespace tools
