/*
 * Tests the token check in front of the agent routes by sending signed tokens through a small
 * engine and comparing the exact answers. The fixture fixes the signing key and the clock, so the
 * age of a token does not depend on when the tests run. One route reports what the check left in
 * the context; the other also admits tokens that still await a password change. Key, settings and
 * clock belong to the whole process, so the fixture resets them when it is destroyed.
 */
#include "middleware/jwt.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "router/with_app.h"
#include "support/jwt_signing.h"
#include "support/test_app.h"
#include "support/web_request.h"
#include "tools/jwt.h"
#include "web/engine.h"

namespace {

using nlohmann::json;
using testsupport::HmacToken;
using testsupport::Send;

constexpr const char* kKey = "k3y-0f-ten";
constexpr std::int64_t kNow = 1'700'000'000;
// The two refusals differ on purpose: 400 answers a token that does not verify or lacks a claim,
// 401 a valid one that has grown too old. Both come with HTTP status 200.
constexpr const char* kRefused = R"({"code":400,"msg":"验证失败"})";
constexpr const char* kExpired = R"({"code":401,"msg":"token失效"})";

std::int64_t fixedNow() { return kNow; }

class JwtApiMiddlewareTest : public ::testing::Test {
 protected:
  JwtApiMiddlewareTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}) {
    ::setenv("TARVO_TOKEN_KEY", kKey, 1);
    // Comes after setenv so that the settings take up the test's key and not one read earlier in
    // the process.
    common::ResetForTest();
    middleware::SetJwtClockForTesting(fixedNow);
    // The test's Store has no pool: the accounts cannot be looked up, and
    // the tokens are taken at their word.
    engine.GET("/kefu/me", router::WithApp(parts.app, middleware::JwtApiMiddleware), [](web::Context& c) {
      // The id claim is sent as 12 but kept in the context as a double, which raw_id_is_double
      // checks on the stored value. KefuId turns it back into an integer, so it prints as 12.
      c.JSON(200, json{{"name", middleware::KefuName(c)},
                       {"id", middleware::KefuId(c)},
                       {"raw_id_is_double", c.GetAs<double>("kefu_id") != nullptr}});
    });
    engine.POST("/kefu/pass", router::WithApp(parts.app, middleware::JwtPasswordChangeMiddleware), [](web::Context& c) {
      c.JSON(200, json{{"name", middleware::KefuName(c)}, {"pending", middleware::PasswordChangePending(c)}});
    });
  }
  ~JwtApiMiddlewareTest() override {
    middleware::SetJwtClockForTesting(nullptr);
    ::unsetenv("TARVO_TOKEN_KEY");
    // Comes after the variable is removed; the other way round, the test's key could be read again
    // and reach later tests.
    common::ResetForTest();
  }

  static std::string token(const json& claims, std::string_view key = kKey) {
    return HmacToken(EVP_sha256(), "HS256", claims, key);
  }
  // Takes a double so that the cases can use fractions of a second and values far beyond any
  // integer type.
  static json agent(double create_time) {
    return {{"kefu_name", "alice"}, {"kefu_id", 12}, {"create_time", create_time}};
  }

  testsupport::Answer withHeader(const std::string& t) { return Send(engine, "GET", "/kefu/me", {{"quorel-token", t}}); }

  // Declared before engine, whose routes are bound to parts.app, so that it is destroyed after it.
  testsupport::TestApp parts;
  web::Engine engine;
};

TEST_F(JwtApiMiddlewareTest, TokenLivesExactly86400Seconds) {
  struct Case {
    double create_time;
    const char* body;
  };
  // JSON objects sort their keys here, so id comes before name although the route lists name
  // first.
  const std::string passed = R"({"id":12,"name":"alice","raw_id_is_double":true})";
  // The limit is exact: an age of 86399 seconds passes and 86400 does not. For 86399.9 the claim
  // is 1699913600.1, which is cut to 1699913600 and so gives an age of 86400. The rows with 1e300
  // fit no integer and must still fall on the proper side.
  const Case cases[] = {
      {kNow, passed.c_str()},
      {kNow - 86399, passed.c_str()},
      {kNow - 86400, kExpired},
      {kNow - 86399.9, kExpired},  // cut to an integer first: one second older
      {kNow - 10 * 86400, kExpired},
      {kNow + 3600, passed.c_str()},  // a clock ahead of ours is not refused
      {1e300, passed.c_str()},
      {-1e300, kExpired},
  };
  for (const Case& c : cases) {
    testsupport::Answer a = withHeader(token(agent(c.create_time)));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body) << json(c.create_time).dump();
  }
}

TEST_F(JwtApiMiddlewareTest, RefusesTokensThatDoNotVerifyOrLackClaims) {
  // Only five seconds old, so age cannot be the reason for a refusal in the rows that use it.
  const auto fresh = agent(kNow - 5);
  // The RS256 token carries a real signature, so it is not refused for a broken one.
  const testsupport::RsaKeyPair rsa = testsupport::MakeRsaKeyPair();
  struct Case {
    const char* what;
    std::string token;
  };
  // The first rows spoil the signature, the algorithm or the header; the later ones are signed
  // correctly and have a missing or mistyped claim. An exp that has been reached is answered with
  // 400, unlike the 401 for an old create_time.
  const Case cases[] = {
      {"another key", token(fresh, "other-key!")},
      {"alg none", testsupport::Segments(R"({"alg":"none","typ":"JWT"})", fresh.dump()) + "."},
      {"RS256", testsupport::Rs256Token(rsa.key.get(), fresh)},
      {"corrupted header", token(fresh).replace(0, 1, "x")},
      {"no kefu_name", token(json{{"kefu_id", 1}, {"create_time", kNow}})},
      {"kefu_name not text", token(json{{"kefu_name", 5}, {"create_time", kNow}})},
      {"no create_time", token(json{{"kefu_name", "alice"}})},
      {"create_time as text", token(json{{"kefu_name", "alice"}, {"create_time", std::to_string(kNow)}})},
      {"expired exp claim", token(json{{"kefu_name", "alice"}, {"create_time", kNow}, {"exp", kNow}})},
      {"garbage", "abc"},
  };
  for (const Case& c : cases) {
    testsupport::Answer a = withHeader(c.token);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, kRefused) << c.what;
  }
  EXPECT_EQ(Send(engine, "GET", "/kefu/me").body, kRefused) << "no token at all";
}

TEST_F(JwtApiMiddlewareTest, LongerHmacShasPass) {
  // Same key and claims as for HS256, with just the hash changed.
  for (auto [md, alg] : {std::pair{EVP_sha384(), "HS384"}, {EVP_sha512(), "HS512"}}) {
    json body = json::parse(withHeader(HmacToken(md, alg, agent(kNow), kKey)).body);
    EXPECT_EQ(body["name"], "alice") << alg;
  }
}

TEST_F(JwtApiMiddlewareTest, HeaderWinsOverQuery) {
  const std::string good = token(agent(kNow));
  const std::string bad = token(agent(kNow), "other-key!");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    bool passes;
  };
  // An empty header counts as none, and the query is used. A header with a bad token is final: the
  // good one in the query does not rescue it.
  const Case cases[] = {
      {{}, good, true},
      {{{"quorel-token", ""}}, good, true},
      {{{"quorel-token", bad}}, good, false},
      {{{"quorel-token", good}}, bad, true},
  };
  for (const Case& c : cases) {
    // The token needs no escaping in the query, since it consists of base64url characters and
    // dots.
    testsupport::Answer a = Send(engine, "GET", "/kefu/me?quorel-token=" + c.query, c.headers);
    EXPECT_EQ(a.body != kRefused, c.passes) << a.body;
  }
}

TEST_F(JwtApiMiddlewareTest, AcceptsWhatMakeTokenSignsWithTheDeploymentKey) {
  // Signed by the program's own function rather than the test helper, so this shows that both
  // sides take the same key from the settings.
  std::optional<std::string> t = tools::MakeToken(json{{"kefu_name", "bob"}, {"kefu_id", 3}, {"create_time", kNow}});
  ASSERT_TRUE(t);
  EXPECT_EQ(json::parse(withHeader(*t).body)["id"], 3);

  ::setenv("TARVO_TOKEN_KEY", "rotated-k!", 1);
  // The reset makes the settings follow the changed variable. The token is the same text as
  // before, so the key alone causes the refusal.
  common::ResetForTest();
  EXPECT_EQ(withHeader(*t).body, kRefused) << "a new key invalidates old tokens";
}

TEST(PassThroughGuardsTest, LetTheChainGoOn) {
  web::Engine engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1});
  // No token is sent, and the three guards must neither answer nor stop the chain; the body shows
  // that the handler was reached.
  engine.GET("/x", middleware::JwtPageMiddleware, middleware::RbacAuth, middleware::DomainLimitMiddleware,
             [](web::Context& c) { c.String(200, "handler"); });
  EXPECT_EQ(Send(engine, "GET", "/x").body, "handler");
}

// Only a true boolean claim restricts the token; a token that is refused
// anyway stays refused as before on the change route too.
TEST_F(JwtApiMiddlewareTest, PasswordChangeTokenOpensOnlyTheChangeRoutes) {
  struct Case {
    json claim;
    const char* everywhere;
    const char* change;
  };
  const std::string passed = R"({"id":12,"name":"alice","raw_id_is_double":true})";
  // The text "true" and the number 1 are not booleans, so they behave like false on both routes.
  // The true row gets its own answer, 403, on the ordinary route.
  const Case cases[] = {
      {true, R"({"code":403,"msg":"请先修改密码"})", R"({"name":"alice","pending":true})"},
      {false, passed.c_str(), R"({"name":"alice","pending":false})"},
      {"true", passed.c_str(), R"({"name":"alice","pending":false})"},
      {1, passed.c_str(), R"({"name":"alice","pending":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim.dump());
    json claims = agent(kNow);
    // Added to claims that are otherwise good and fresh, so this claim alone decides the outcome.
    claims[middleware::kPasswordChangeClaim] = c.claim;
    const std::string t = token(claims);
    EXPECT_EQ(withHeader(t).body, c.everywhere);
    EXPECT_EQ(Send(engine, "POST", "/kefu/pass", {{"quorel-token", t}}).body, c.change);
  }
  // Exactly at the age limit: the change route checks the age as well, and a pending password
  // change does not lengthen a token's life.
  json expired = agent(kNow - 86400);
  expired[middleware::kPasswordChangeClaim] = true;
  EXPECT_EQ(Send(engine, "POST", "/kefu/pass", {{"quorel-token", token(expired)}}).body, kExpired);
  EXPECT_EQ(Send(engine, "POST", "/kefu/pass", {{"quorel-token", "not.a.token"}}).body, kRefused);
}

}  // namespace
