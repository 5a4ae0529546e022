/*
 * Issues and checks visitor credentials as signed tokens with JSON claims. MakeVisitorToken writes
 * the claims that ParseVisitorToken demands back, so the two must change together. Signing and the
 * checks on the token itself are left to MakeToken and ParseToken; what is added here is the
 * purpose, the visitor id and the platform flag.
 */
#include "tools/visitor_token.h"

#include <nlohmann/json.hpp>

#include "tools/hash.h"

namespace tools {
namespace {

constexpr std::string_view kPurpose = "visitor";

std::int64_t secondsOf(TokenClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string VisitorTokenKey(std::string_view agent_key) {
  // An absent agent key gives an absent visitor key; an HMAC under an empty key would look like a
  // real one, yet anyone could compute it.
  if (agent_key.empty()) return {};
  return Hmac(ShaBits::k256, agent_key, "tarvo visitor credential").value_or(std::string{});
}

std::optional<std::string> MakeVisitorToken(const VisitorCredential& who, std::string_view key,
                                            TokenClock::time_point now) {
  if (who.visitor_id.empty()) return std::nullopt;
  const std::int64_t issued = secondsOf(now);
  nlohmann::json claims{{"typ", kPurpose},
                        {"vid", who.visitor_id},
                        {"idp", who.platform},
                        {"iat", issued},
                        {"exp", issued + kVisitorTokenLifetime.count()}};
  return MakeToken(claims, key);
}

std::optional<VisitorCredential> ParseVisitorToken(std::string_view token, std::string_view key,
                                                   TokenClock::time_point now) {
  std::optional<nlohmann::json> claims = ParseToken(token, key, now);
  if (!claims) return std::nullopt;
  auto typ = claims->find("typ");
  auto vid = claims->find("vid");
  auto idp = claims->find("idp");
  auto exp = claims->find("exp");
  // "exp" is required: ParseToken checks it only when present.
  if (typ == claims->end() || *typ != kPurpose || vid == claims->end() || !vid->is_string() ||
      exp == claims->end() || idp == claims->end() || !idp->is_boolean()) {
    return std::nullopt;
  }
  // The type checks above keep these get calls from throwing on a claim of another type.
  VisitorCredential who{vid->get<std::string>(), idp->get<bool>()};
  if (who.visitor_id.empty()) return std::nullopt;
  return who;
}

}  // namespace tools
