// The visitor credential: the proof, kept by the chat window beside its
// visitor id, that a request comes from that visitor. An HS256 token under a
// key of its own, derived from the agent-token key for this one purpose, so
// that neither kind of token passes for the other.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/jwt.h"

namespace tools {

struct VisitorCredential {
  std::string visitor_id;
  // The id is a user number of the identity platform: only a login with that
  // user's identity token may take it again.
  bool platform = false;
};

inline constexpr std::chrono::seconds kVisitorTokenLifetime = std::chrono::hours(24 * 365);

// The key visitor credentials are signed with, from the agent-token key.
std::string VisitorTokenKey(std::string_view agent_key);

// Nothing when the id is empty or the key is.
std::optional<std::string> MakeVisitorToken(const VisitorCredential& who, std::string_view key,
                                            TokenClock::time_point now = TokenClock::now());

// The credential a token proves at `now`; nothing for any other text, an agent
// token included.
std::optional<VisitorCredential> ParseVisitorToken(std::string_view token, std::string_view key,
                                                   TokenClock::time_point now = TokenClock::now());

}  // namespace tools
