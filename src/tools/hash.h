// Message digests written as lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// MD5 of the bytes of text: 32 lower-case hexadecimal characters.
std::string Md5(std::string_view text);

// SHA-1 of the bytes of text: 40 lower-case hexadecimal characters.
std::string Sha1Hex(std::string_view text);

// Each byte as two lower-case hexadecimal characters.
std::string HexLower(std::string_view bytes);

}  // namespace tools
