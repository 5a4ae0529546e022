// The session cookie and the agent token: whatever the bytes, decoding says
// no or gives back what a signer made; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/jwt.h"
#include "tools/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const tools::CookieStore store("fuzz-cookie-key");
  const std::int64_t now = 1750000000;
  store.Decode("tarvo", bytes, now);
  tools::ParseToken(bytes, "fuzz-token-key");

  // A value that was signed comes back unchanged (session values are ids:
  // the letters and digits of the input).
  std::string id;
  for (char c : bytes.substr(0, 64)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) id.push_back(c);
  }
  tools::SessionValues values{{"captcha", id}};
  if (auto cookie = store.Encode("tarvo", values, now)) {
    auto back = store.Decode("tarvo", *cookie, now);
    if (!back || *back != values) __builtin_trap();
  }
  return 0;
}
