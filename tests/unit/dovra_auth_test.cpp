/*
 * Checks how a request's token is found, verified and turned into a user session, and what reaches
 * the log on the way. The fixture runs two engines: one with the identity middleware, whose /who
 * route shows what the middleware left in the context, and a bare one whose /parse route returns
 * just the parser's error. Tokens are signed with a key pair made once per process, and its public
 * half is installed before each fixture test. Log checks read the file back after a flush, then
 * split it into levels and messages.
 */
#include "middleware/dovra_auth/auth_jwt.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/log_lines.h"
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "library/logger/logger.h"
#include "support/jwt_signing.h"
#include "support/web_request.h"
#include "web/engine.h"

namespace {

using nlohmann::json;
using testsupport::Send;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Generating RSA keys is slow, so a function-local static makes the pair on first use and the
// tests share it. Its initialisation is thread-safe.
const testsupport::RsaKeyPair& platformKeys() {
  static const testsupport::RsaKeyPair keys = testsupport::MakeRsaKeyPair();
  return keys;
}

// The exp claim counts seconds since the Unix epoch, so this needs system_clock; steady_clock has
// no fixed relation to calendar time.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct LogLine {
  std::string level;
  std::string message;
};

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() : engine(options()), bare(options()) {
    // Installs the public half of the test pair, so tokens signed below verify without a key file.
    // The destructor passes nullopt to drop it again.
    dovra_auth::ResetPublicKeyForTesting(platformKeys().public_pem);
    log_path = ::testing::TempDir() + "identity_test_" + std::to_string(::getpid()) + ".log";
    // Tests in one process share this file name, so old entries are cut off before the logger
    // opens it. The log tests count lines and would otherwise see leftovers.
    std::ofstream(log_path, std::ios::trunc).close();
    EXPECT_TRUE(logger::Init(log_path));

    engine.Use(dovra_auth::MiddlewareSetIdentity);
    engine.GET("/who", [](web::Context& c) {
      dovra_auth::UserSession u = dovra_auth::GetDOVRAUser(c);
      // The pointer is null if nothing was stored under the key. Showing "<unset>" keeps that case
      // apart from a stored JSON null, which an expired token produces.
      const json* payload = c.GetAs<json>(dovra_auth::kJwtPayloadKey);
      c.JSON(200, json{{"Id", u.Id},
                       {"Userno", u.Userno},
                       {"NickName", u.NickName},
                       {"Jti", u.Jti},
                       {"token", c.GetAs<std::string>(dovra_auth::kJwtTokenKey) ? c.GetString("JWT_TOKEN") : "<unset>"},
                       {"payload", payload ? *payload : json("<unset>")}});
    });
    bare.GET("/parse", [](web::Context& c) { c.String(200, dovra_auth::ParseToken(c).error); });

    // The claims are kept as a member, because a test compares them with the payload that comes
    // back.
    claims = {{"Id", 42}, {"Userno", "u-100"}, {"NickName", "Ann"}, {"Jti", "j-1"}, {"exp", nowSeconds() + 3600}};
    valid = testsupport::Rs256Token(platformKeys().key.get(), claims);
    // An expiry just one second in the past must already be refused, so the check allows no grace
    // period.
    expired = testsupport::Rs256Token(platformKeys().key.get(), json{{"Userno", "u-100"}, {"exp", nowSeconds() - 1}});
    // The HMAC secret of this token is the public PEM text. It would verify if the token's own
    // header could choose the algorithm, so the tests expect it to be refused for its algorithm.
    pem_keyed = testsupport::HmacToken(EVP_sha256(), "HS256", claims, platformKeys().public_pem);
  }
  ~IdentityTest() override {
    // Moves the logger to another target before the file it was writing is deleted.
    logger::Init("/dev/null");
    ::unlink(log_path.c_str());
    dovra_auth::ResetPublicKeyForTesting(std::nullopt);
  }

  static web::EngineOptions options() { return {.io_threads = 1, .worker_threads = 1}; }

  json who(const Headers& headers, const std::string& target = "/who") {
    testsupport::Answer a = Send(engine, "GET", target, headers);
    // The answer is 200 even without a valid token, because the middleware lets the request
    // through and only leaves the user empty.
    EXPECT_EQ(a.status, 200);
    return json::parse(a.body);
  }

  std::string logText() const {
    // Log entries are queued, so without the flush the file could still lack lines of a request
    // that has been answered.
    web::FlushLogs();  // the entries queued so far
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Entries are "time level caller function message".
  std::vector<LogLine> logLines() const {
    std::vector<LogLine> lines;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      std::size_t p[4];
      std::size_t at = 0;
      // Each p holds the position just after the next blank. For "T info f g msg" they are 2, 7, 9
      // and 11, so the level is the 4 characters from 2 and the message starts at 11. The message
      // may hold blanks itself, as it runs to the end of the line.
      for (std::size_t& blank : p) at = blank = line.find(' ', at) + 1;
      lines.push_back({line.substr(p[0], p[1] - p[0] - 1), line.substr(p[3])});
    }
    return lines;
  }
  std::vector<std::string> messagesAt(const std::string& level) const {
    std::vector<std::string> out;
    for (const LogLine& l : logLines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

  web::Engine engine;
  web::Engine bare;
  std::string log_path;
  json claims;
  std::string valid, expired, pem_keyed;
};

TEST_F(IdentityTest, BearerHeaderGivesTheWholeSession) {
  json u = who({{"Authorization", "Bearer " + valid}});
  EXPECT_EQ(u["Id"], 42);
  EXPECT_EQ(u["Userno"], "u-100");
  EXPECT_EQ(u["NickName"], "Ann");
  EXPECT_EQ(u["Jti"], "j-1");
  EXPECT_EQ(u["token"], valid);
  // The payload holds the complete claims, including exp, which the session has no field for.
  EXPECT_EQ(u["payload"], claims);
}

TEST_F(IdentityTest, LooksInHeaderThenQueryThenReferer) {
  // Another parameter comes first, so the token has to be found by parsing the address and not by
  // its position.
  const std::string page = "https://shop.example/item?x=1&Authorization=";
  struct Case {
    const char* what;
    Headers headers;
    std::string target;
    bool signed_in;
  };
  // The header and the Referer need the "Bearer " prefix, while the query value is taken whole, so
  // a prefix there spoils it. A header in the wrong form passes the lookup on to the next source.
  // A well-formed one ends it even if its token is expired, and the valid token in the query is
  // then not tried.
  const Case cases[] = {
      {"query, taken whole", {}, "/who?Authorization=" + valid, true},
      {"query holding the Bearer form", {}, "/who?Authorization=Bearer%20" + valid, false},
      {"referer", {{"Referer", page + "Bearer%20" + valid}}, "/who", true},
      {"referer, plus as blank", {{"Referer", page + "Bearer+" + valid}}, "/who", true},
      {"referer without Bearer", {{"Referer", page + valid}}, "/who", false},
      {"lower-case bearer, then query", {{"Authorization", "bearer " + valid}}, "/who?Authorization=" + valid, true},
      {"bare header token, then referer",
       {{"Authorization", valid}, {"Referer", page + "Bearer%20" + valid}},
       "/who",
       true},
      {"the header's token ends the lookup",
       {{"Authorization", "Bearer " + expired}},
       "/who?Authorization=" + valid,
       false},
      {"HS256 keyed with the public PEM", {{"Authorization", "Bearer " + pem_keyed}}, "/who", false},
      {"nothing", {}, "/who", false},
  };
  for (const Case& c : cases) {
    json u = who(c.headers, c.target);
    // The user and the payload must agree: a refused token may not leave claims behind for later
    // handlers.
    EXPECT_EQ(u["Userno"], c.signed_in ? "u-100" : "") << c.what;
    EXPECT_EQ(u["payload"].is_object(), c.signed_in) << c.what;
  }
}

TEST_F(IdentityTest, ExpiredTokenIsKeptButGivesNoSession) {
  json u = who({{"Authorization", "Bearer " + expired}});
  EXPECT_EQ(u["Userno"], "");
  EXPECT_EQ(u["Id"], 0);
  // The token is stored even though verification fails, so a handler cannot take its presence as
  // proof of a signed-in user. Without a token the key stays unset.
  EXPECT_EQ(u["token"], expired);
  EXPECT_TRUE(u["payload"].is_null());
  EXPECT_EQ(who({})["token"], "<unset>");
}

TEST_F(IdentityTest, LookupAndVerifierErrors) {
  // "%zz" is not a valid percent escape, so the address fails to parse as a whole.
  const std::string bad_referer = "https://a.example/%zz?Authorization=Bearer%20" + valid;
  struct Case {
    Headers headers;
    std::string error;
  };
  // When no source yields a token, the error is that of the Referer, the last one tried. An
  // address that does not parse is quoted with the values of the token parameters replaced by ***,
  // while harmless ones such as x=1 remain.
  const Case cases[] = {
      {{}, "err empty Referer"},
      {{{"Referer", "https://a.example/p?q=1"}}, "empty query token"},
      {{{"Referer", "https://a.example/p?Authorization="}}, "empty query token"},
      {{{"Referer", "https://a.example/p?Authorization=" + valid}}, "invalid auth header"},
      {{{"Referer", bad_referer}}, "err invalid Referer https://a.example/%zz?Authorization=***"},
      {{{"Referer", "https://a.example/%zz?quorel-token=agent&x=1"}},
       "err invalid Referer https://a.example/%zz?quorel-token=***&x=1"},
      {{{"Referer", ":no-scheme?Authorization=x"}}, "err invalid Referer :no-scheme?Authorization=***"},
      {{{"Authorization", "Bearer " + pem_keyed}}, "err invalid signingalgorithm"},
      {{{"Authorization", "Bearer " + valid}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(bare, "GET", "/parse", c.headers).body, c.error);

  // The wording for an expired token is not fixed here. It only has to be present and differ from
  // the algorithm error.
  std::string verifier = Send(bare, "GET", "/parse", {{"Authorization", "Bearer " + expired}}).body;
  EXPECT_FALSE(verifier.empty());
  EXPECT_NE(verifier, "err invalid signingalgorithm");
}

TEST_F(IdentityTest, EachSourceReadsItsOwnPlace) {
  using Source = dovra_auth::Found (*)(const web::Context&, std::string_view);
  struct Case {
    Source source;
    Headers headers;
    std::string body;
    dovra_auth::Found expected;
  };
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The header is split at the first blank only, so "Bearer a b" gives "a b". These functions
  // return what they find without verifying it, which is why "f.t.s" passes as a token.
  const Case cases[] = {
      {dovra_auth::jwtFromHeader, {{"Authorization", "Bearer a b"}}, "", {"a b", ""}},
      {dovra_auth::jwtFromHeader, {{"Authorization", "Bearer"}}, "", {"", "invalid auth header"}},
      {dovra_auth::jwtFromHeader, {}, "", {"", "empty auth header"}},
      {dovra_auth::jwtFromForm, form, "Authorization=f.t.s", {"f.t.s", ""}},
      {dovra_auth::jwtFromForm, form, "other=1", {"", "empty form token"}},
      {dovra_auth::jwtFromCookie, {{"Cookie", "a=1; Authorization=c.t.s"}}, "", {"c.t.s", ""}},
      {dovra_auth::jwtFromCookie, {}, "", {"", "empty cookie token"}},
      {dovra_auth::jwtFromParam, {}, "", {"", "empty param token"}},
  };
  for (const Case& c : cases) {
    // The context is built directly from a request, with no routing, so there are no path
    // parameters and jwtFromParam can only report an empty one.
    web::Context ctx(bare, testsupport::MakeRequest("POST", "/p", c.headers, c.body), nullptr);
    dovra_auth::Found got = c.source(ctx, "Authorization");
    EXPECT_EQ(got.token, c.expected.token) << c.body;
    EXPECT_EQ(got.error, c.expected.error) << c.body;
  }
}

TEST(JwtToUserSessionTest, TakesClaimsOfTheRightKindOnly) {
  struct Case {
    json id;
    std::uint64_t expected;
  };
  // Fractions are cut towards zero, so 42.9 gives 42 and -0.5 gives 0. Negative whole numbers,
  // values too large for 64 bits and other kinds give 0. The largest 64-bit value must survive
  // exactly, which it would not on a detour through double.
  const Case cases[] = {
      {42, 42},
      {"42", 0},
      {42.9, 42},
      {-1, 0},
      {-0.5, 0},
      {18446744073709551615ull, 18446744073709551615ull},
      {1e30, 0},
      {true, 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dovra_auth::JwtToUserSession(json{{"Id", c.id}}).Id, c.expected) << c.id.dump();
  }
  dovra_auth::UserSession u = dovra_auth::JwtToUserSession(json{{"Userno", 7}, {"nickname", "x"}, {"Jti", "j"}});
  EXPECT_EQ(u.Userno, "");
  EXPECT_EQ(u.NickName, "") << "claim names match with their letter case";
  EXPECT_EQ(u.Jti, "j");
  // A null payload gives an empty session instead of an exception.
  EXPECT_EQ(dovra_auth::JwtToUserSession(json()).Id, 0u);
}

TEST_F(IdentityTest, LogsFailuresOnceAndNeverTheToken) {
  who({{"Authorization", "Bearer " + valid}});
  who({}, "/who?Authorization=" + valid);
  who({{"Authorization", "Bearer " + expired}});
  std::vector<std::string> info = messagesAt("info");
  // One info line is written for each of the three requests, the expired one included, so it
  // records that a token was found and not that it was accepted.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[0].find("captured"), std::string::npos);
  ASSERT_EQ(messagesAt("error").size(), 1u);
  EXPECT_EQ(messagesAt("error")[0].rfind("parse claims failed", 0), 0u);

  // A page address that does not parse is logged, but not the token inside it.
  who({{"Referer", "https://shop.example/%zz?Authorization=Bearer%20" + valid}});
  ASSERT_EQ(messagesAt("error").size(), 2u);
  // The prefix and the error are joined without a blank, and the comparison is exact, so a change
  // to either text shows up here.
  EXPECT_EQ(messagesAt("error")[1], "parse claims failederr invalid Referer https://shop.example/%zz?Authorization=***");

  const std::string text = logText();
  for (const std::string& t : {valid, expired}) {
    // The token is searched for in two parts around its last dot: for "h.p.s" these are "s" and
    // "h.p". This also catches a log line that holds just one of them.
    EXPECT_EQ(text.find(t.substr(t.rfind('.') + 1)), std::string::npos) << "signature in the log";
    EXPECT_EQ(text.find(t.substr(0, t.rfind('.'))), std::string::npos) << "token in the log";
  }
}

// Most requests carry no token at all: that is an anonymous visitor, not a
// failure. Something in a token's place that is unusable still is one.
TEST_F(IdentityTest, OnlyAnUnusableTokenIsAnError) {
  struct Case {
    const char* what;
    Headers headers;
    std::string target;
    std::string error;  // the line expected, empty for none
  };
  // An empty value counts as no token and logs nothing. A bare header token does log, but under
  // the Referer's error, because the lookup went on to that last source.
  const Case cases[] = {
      {"nothing", {}, "/who", ""},
      {"a page address without the parameter", {{"Referer", "https://shop.example/p?x=1"}}, "/who", ""},
      {"the parameter left empty", {{"Referer", "https://shop.example/p?Authorization="}}, "/who", ""},
      {"the query parameter left empty", {}, "/who?Authorization=", ""},
      {"a header without Bearer", {{"Authorization", valid}}, "/who", "parse claims failederr empty Referer"},
      {"a page address holding the token without Bearer",
       {{"Referer", "https://shop.example/p?Authorization=" + valid}},
       "/who",
       "parse claims failedinvalid auth header"},
      {"HS256", {{"Authorization", "Bearer " + pem_keyed}}, "/who", "parse claims failederr invalid signingalgorithm"},
  };
  // The log file grows from case to case, so before marks how many errors were already there and
  // only newer ones are compared.
  std::size_t before = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(who(c.headers, c.target)["Userno"], "") << c.what;
    std::vector<std::string> errors = messagesAt("error");
    std::vector<std::string> added(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end());
    // Comparing whole lists also catches an error that is logged twice.
    EXPECT_EQ(added, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}) << c.what;
    before = errors.size();
  }
}

TEST_F(IdentityTest, KeyIsParsedOnceEvenUnderConcurrentFirstRequests) {
  // A broken key logs an error when it is parsed, so the number of such lines shows how many times
  // parsing ran.
  dovra_auth::ResetPublicKeyForTesting("-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n");
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each writes only its own element, so
  // no lock is needed. The index is captured by value because the loop keeps changing it.
  std::vector<std::string> users(8);
  for (std::size_t i = 0; i < users.size(); ++i) {
    threads.emplace_back([&, i] {
      users[i] = Send(engine, "GET", "/who", {{"Authorization", "Bearer " + valid}}).body;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& body : users) EXPECT_EQ(json::parse(body)["Userno"], "");

  std::size_t key_errors = 0;
  for (const std::string& m : messagesAt("error")) {
    if (m.rfind("parse rsa public key fail err:", 0) == 0) ++key_errors;
  }
  // Eight requests needed the key, but only one of them may have parsed it. The failed result is
  // kept too, so a bad key is not tried again on each request.
  EXPECT_EQ(key_errors, 1u);
}

TEST_F(IdentityTest, ReadsTheKeyFromTheDeploymentSetting) {
  const std::string pem_path = ::testing::TempDir() + "identity_key_" + std::to_string(::getpid()) + ".pem";
  std::ofstream(pem_path) << platformKeys().public_pem;
  ::setenv("TARVO_IDENTITY_PUBLIC_KEY_FILE", pem_path.c_str(), 1);
  // The cached settings go first, so that the new path is seen. Resetting the key then discards
  // the fixture's own one, and the next request has to load it from the file.
  common::ResetForTest();
  dovra_auth::ResetPublicKeyForTesting(std::nullopt);

  EXPECT_EQ(who({{"Authorization", "Bearer " + valid}})["Userno"], "u-100");

  ::unsetenv("TARVO_IDENTITY_PUBLIC_KEY_FILE");
  // Resets again after the variable is gone, so later tests do not get the cached path of a
  // deleted file.
  common::ResetForTest();
  ::unlink(pem_path.c_str());
}

}  // namespace
