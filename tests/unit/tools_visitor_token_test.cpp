/*
 * Checks that what tools::MakeVisitorToken issues is accepted by tools::ParseVisitorToken until
 * its lifetime ends, and that altered or foreign tokens are refused. Both calls take the key that
 * VisitorTokenKey derives from the agent key, and the fixed kNow instead of the real clock.
 * Hand-made tokens start from goodClaims and go through signedWith, so a row can change the
 * claims, the key or both.
 */
#include "tools/visitor_token.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jwt_signing.h"
#include "tools/base64.h"

namespace {

using nlohmann::json;
using tools::TokenClock;

constexpr const char* kAgentKey = "agent-key-of-this-server";
// The same second as iat in goodClaims, whose exp lies 100,000,000 seconds later, so those claims
// are valid at this moment.
const TokenClock::time_point kNow{std::chrono::seconds(1'700'000'000)};

std::string visitorKey() { return tools::VisitorTokenKey(kAgentKey); }

std::string signedWith(const json& claims, const std::string& key) {
  return testsupport::HmacToken(EVP_sha256(), "HS256", claims, key);
}

json goodClaims() {
  return {{"typ", "visitor"}, {"vid", "v-1"}, {"idp", false}, {"iat", 1'700'000'000}, {"exp", 1'800'000'000}};
}

TEST(VisitorTokenTest, WhatIsIssuedProvesItsVisitorUntilItsLifetimeEnds) {
  for (bool platform : {false, true}) {
    std::optional<std::string> token = tools::MakeVisitorToken({"U1001", platform}, visitorKey(), kNow);
    ASSERT_TRUE(token);
    // 364 days still falls inside the lifetime, while the last check in this loop lands exactly on
    // its end: that instant already counts as expired.
    auto who = tools::ParseVisitorToken(*token, visitorKey(), kNow + std::chrono::hours(24 * 364));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->visitor_id, "U1001");
    EXPECT_EQ(who->platform, platform);
    EXPECT_FALSE(tools::ParseVisitorToken(*token, visitorKey(), kNow + tools::kVisitorTokenLifetime));
  }
  EXPECT_FALSE(tools::MakeVisitorToken({"", false}, visitorKey(), kNow));
  EXPECT_FALSE(tools::MakeVisitorToken({"v-1", false}, "", kNow));
  // An empty agent key gives an empty visitor key, and the line above shows that no token is
  // issued under one.
  EXPECT_EQ(tools::VisitorTokenKey(""), "");
}

// Neither kind of token passes for the other, and nothing but the server's own
// signature over the whole set of claims proves a visitor.
TEST(VisitorTokenTest, RefusesEverythingElse) {
  const std::string issued = *tools::MakeVisitorToken({"v-1", false}, visitorKey(), kNow);
  const std::string agent_token =
      signedWith({{"kefu_name", "alice"}, {"kefu_id", 1}, {"create_time", 1'700'000'000}}, kAgentKey);

  // The visitor's token with the id of another put in, the signature kept.
  json other = goodClaims();
  other["vid"] = "v-2";
  // rfind('.') finds the dot before the signature, so the result still has three parts. That
  // signature was made for v-1, while the claims now say v-2.
  const std::string swapped = tools::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              tools::Base64UrlEncode(other.dump()) + issued.substr(issued.rfind('.'));

  // Edits a fresh copy, so a row departs from the accepted claims in one place only.
  auto without = [](const char* name) {
    json c = goodClaims();
    c.erase(name);
    return c;
  };
  auto with = [](const char* name, json value) {
    json c = goodClaims();
    c[name] = std::move(value);
    return c;
  };
  struct Case {
    const char* what;
    std::string token;
  };
  // The agent token differs in both claims and key; the row after it keeps good claims and so
  // tests the key alone. The values 7 and 1 must not be converted to a text or a truth value.
  const std::vector<Case> cases = {
      {"an agent token", agent_token},
      {"visitor claims under the agent key", signedWith(goodClaims(), kAgentKey)},
      {"another server's visitor token", signedWith(goodClaims(), tools::VisitorTokenKey("other-key"))},
      {"another visitor's id in a signed token", swapped},
      {"no lifetime", signedWith(without("exp"), visitorKey())},
      {"no platform mark", signedWith(without("idp"), visitorKey())},
      {"another purpose", signedWith(with("typ", "agent"), visitorKey())},
      {"an empty id", signedWith(with("vid", ""), visitorKey())},
      {"an id that is no text", signedWith(with("vid", 7), visitorKey())},
      {"a mark that is no truth value", signedWith(with("idp", 1), visitorKey())},
      {"expired", signedWith(with("exp", 1'600'000'000), visitorKey())},
      {"unsigned", testsupport::Segments(R"({"alg":"none"})", goodClaims().dump()) + "."},
      {"empty", ""},
  };
  // The unchanged claims must pass first, or the refusals below would prove nothing about the one
  // thing each row changes.
  ASSERT_TRUE(tools::ParseVisitorToken(signedWith(goodClaims(), visitorKey()), visitorKey(), kNow));
  for (const Case& c : cases) {
    EXPECT_FALSE(tools::ParseVisitorToken(c.token, visitorKey(), kNow)) << c.what;
  }
  // And the agent check does not take a visitor's token.
  EXPECT_FALSE(tools::ParseToken(issued, kAgentKey, kNow));
}

}  // namespace
