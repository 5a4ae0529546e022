// The visitor credential: whatever the bytes, checking one says no or names
// the visitor it was issued for, and never mistakes an agent's token for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/jwt.h"
#include "tools/visitor_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string agent_key = "fuzz-agent-key";
  static const std::string key = tools::VisitorTokenKey(agent_key);
  const tools::TokenClock::time_point now{std::chrono::seconds(1'750'000'000)};

  // Arbitrary text, as it arrives in a header, a query or a form field.
  if (auto who = tools::ParseVisitorToken(bytes, key, now)) {
    if (who->visitor_id.empty()) __builtin_trap();
  }

  // An agent token whose claims are the input's, signed with the agent key.
  nlohmann::json claims = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (claims.is_object()) {
    if (auto agent = tools::MakeToken(claims, agent_key); agent && tools::ParseVisitorToken(*agent, key, now)) {
      __builtin_trap();
    }
  }

  // Any id the input names survives a round trip, and its credential is no
  // agent token and is refused under any other key.
  const bool platform = size > 0 && (data[0] & 1);
  std::string id(bytes.substr(bytes.empty() ? 0 : 1, 128));
  auto token = tools::MakeVisitorToken({id, platform}, key, now);
  if (!token) return 0;  // an empty id, or text that is not UTF-8
  auto back = tools::ParseVisitorToken(*token, key, now);
  if (!back || back->visitor_id != id || back->platform != platform) __builtin_trap();
  if (tools::ParseToken(*token, agent_key, now)) __builtin_trap();
  if (tools::ParseVisitorToken(*token, tools::VisitorTokenKey("another-server"), now)) __builtin_trap();

  return 0;
}
