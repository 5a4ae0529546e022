// Message digests written as lower-case hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools {

// MD5 of the bytes of text: 32 lower-case hexadecimal characters.
std::string Md5(std::string_view text);

// SHA-1 of the bytes of text: 40 lower-case hexadecimal characters.
std::string Sha1Hex(std::string_view text);

// SHA-256 of the bytes of text: 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view text);

enum class ShaBits { k256, k384, k512 };

// The raw HMAC-SHA-2 of data under key; nullopt only if the library fails.
std::optional<std::string> Hmac(ShaBits bits, std::string_view key, std::string_view data);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool EqualInConstantTime(std::string_view a, std::string_view b);

// Each byte as two lower-case hexadecimal characters.
std::string HexLower(std::string_view bytes);

}  // namespace tools
