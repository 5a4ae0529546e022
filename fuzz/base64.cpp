// Base64 in both alphabets: decoding never fails badly, what the strict
// URL-safe decoder accepts encodes back to the same text, and standard
// encoding, padded or not, decodes back to the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tools::Base64Decode(bytes);
  if (auto decoded = tools::Base64UrlDecode(bytes)) {
    if (tools::Base64UrlEncode(*decoded) != bytes) __builtin_trap();
  }
  // The lenient decoder reads standard base64, padded and unpadded.
  std::string std_text = tools::Base64StdEncode(bytes);
  if (tools::Base64Decode(std_text) != bytes) __builtin_trap();
  while (!std_text.empty() && std_text.back() == '=') std_text.pop_back();
  if (tools::Base64Decode(std_text) != bytes) __builtin_trap();
  return 0;
}
