// Base64 forms used by the chat API, tokens and cookies (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools {

// Lenient decoder of standard base64, padded or not. CR and LF are skipped. Padding counts only
// where it belongs: "==" after a final group of two characters, "=" after one of three, with
// nothing after it. Any other "=", like any character outside the alphabet, stops decoding and
// the group of four holding it adds nothing. Never fails: the result is whatever was decoded
// before the fault.
std::string Base64Decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string Base64StdEncode(std::string_view bytes);

// URL-safe alphabet ("-", "_") without padding.
std::string Base64UrlEncode(std::string_view bytes);

// Strict inverse of Base64UrlEncode: nothing for padding, a character outside the URL-safe
// alphabet (line breaks included), an impossible length or non-zero unused trailing bits, so
// that every byte string has exactly one accepted form.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tools
