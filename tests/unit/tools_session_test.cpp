/*
 * Drives the cookie session step through a small web engine, then the cookie store on its own. The
 * fixture's routes write, read, change without saving, and save twice; the tests send requests in
 * a browser's place, cut the cookie out of Set-Cookie and hand it back as a Cookie header. Stores
 * built with the fixture's key stand in for the engine's own, so a test can sign values with a
 * stamp of its choice. The later tests pass exact times to the store, or take the key from the
 * environment.
 */
#include "tools/session.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "support/web_request.h"
#include "tools/base64.h"
#include "web/engine.h"

namespace {

using testsupport::Send;

// The engine and the hand-built stores must share this key, or cookies made with Encode would be
// refused by the routes.
const std::string kKey = "k3y!!";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Keeps the order in which the headers were added, which the test with two cookies relies on.
std::vector<std::string> SetCookies(const testsupport::Answer& a) {
  std::vector<std::string> out;
  for (const auto& [name, value] : a.headers.All()) {
    if (name == "Set-Cookie") out.push_back(value);
  }
  return out;
}

// The value of "tarvo=..." in a Set-Cookie line.
std::string CookieValue(const std::string& set_cookie) {
  // Only the first '=' and the first ';' count: "tarvo=ab.cd; Path=/" gives start 6 and length 5,
  // so "ab.cd". The later '=' signs belong to attributes.
  std::size_t start = set_cookie.find('=') + 1;
  return set_cookie.substr(start, set_cookie.find(';') - start);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}) {
    engine.Use(tools::Session("tarvo", tools::CookieStore(kKey)));
    engine.GET("/write", [](web::Context& c) {
      tools::CookieSession* s = tools::DefaultSession(c);
      s->Set("captcha", c.Query("v"));
      s->Save();
      c.String(200, "saved");
    });
    engine.GET("/read", [](web::Context& c) { c.String(200, tools::DefaultSession(c)->Get("captcha")); });
    engine.GET("/unsaved", [](web::Context& c) {
      tools::CookieSession* s = tools::DefaultSession(c);
      s->Get("captcha");
      s->Set("captcha", "never sent");
      c.String(200, "not saved");
    });
    engine.GET("/twice", [](web::Context& c) {
      // Added before either save, so a Save that cleared all Set-Cookie lines instead of replacing
      // its own would lose it.
      c.AddHeader("Set-Cookie", "other=1; Path=/");
      tools::CookieSession* s = tools::DefaultSession(c);
      s->Set("captcha", "first");
      s->Save();
      s->Set("captcha", "second");
      s->Save();
      c.String(200, "");
    });
  }

  std::string Read(const std::string& cookie) {
    return Send(engine, "GET", "/read", {{"Cookie", "tarvo=" + cookie}}).body;
  }

  web::Engine engine;
};

TEST_F(SessionTest, SavedCookieHasTheAttributes) {
  // Expires comes from the clock during the request, which may tick over a second, so the two
  // readings bracket it instead of asking for one exact value.
  std::int64_t before = Now();
  auto a = Send(engine, "GET", "/write?v=abc");
  std::int64_t after = Now();
  std::vector<std::string> cookies = SetCookies(a);
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& line = cookies[0];

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(tarvo=([A-Za-z0-9_.\-]+); Path=/; Expires=([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT); Max-Age=3600; HttpOnly; SameSite=Lax)")))
      << line;
  for (const char* absent : {"Domain", "Secure"}) EXPECT_EQ(line.find(absent), std::string::npos);

  // The fixture's store leaves Secure off, so the attribute is checked on a separate store, where
  // it comes last.
  tools::CookieStore https("key");
  https.secure = true;
  EXPECT_TRUE(https.SetCookie("tarvo", "v", before).ends_with("; HttpOnly; SameSite=Lax; Secure"));

  std::tm expires{};
  ASSERT_NE(strptime(m[2].str().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &expires), nullptr);
  // timegm reads the broken-down time as UTC, matching the GMT in the header; mktime would shift
  // it by the local zone.
  std::int64_t at = static_cast<std::int64_t>(timegm(&expires));
  EXPECT_GE(at, before + 3600);
  EXPECT_LE(at, after + 3600);

  // Signed, not encrypted: the values can be read from the cookie.
  std::string value = m[1];
  EXPECT_EQ(tools::Base64UrlDecode(value.substr(0, value.find('.'))), R"({"captcha":"abc"})");
}

TEST_F(SessionTest, RoundTripThroughTheBrowser) {
  std::string cookie = CookieValue(SetCookies(Send(engine, "GET", "/write?v=id-1"))[0]);
  EXPECT_EQ(Read(cookie), "id-1");
  EXPECT_EQ(Send(engine, "GET", "/read").body, "");  // no cookie, empty session

  // A later save overwrites the value.
  std::string second = CookieValue(SetCookies(Send(engine, "GET", "/write?v=id-2", {{"Cookie", "tarvo=" + cookie}}))[0]);
  EXPECT_EQ(Read(second), "id-2");
}

TEST_F(SessionTest, NothingIsWrittenUnlessSaved) {
  // A valid cookie, so the handler starts from a filled session and really changes it; still no
  // header may go out without Save.
  std::string cookie = tools::CookieStore(kKey).Encode("tarvo", {{"captcha", "x"}}, Now()).value();
  EXPECT_TRUE(SetCookies(Send(engine, "GET", "/unsaved", {{"Cookie", "tarvo=" + cookie}})).empty());
  EXPECT_TRUE(SetCookies(Send(engine, "GET", "/read")).empty());
  EXPECT_TRUE(SetCookies(Send(engine, "GET", "/nowhere")).empty());
}

TEST_F(SessionTest, SavingTwiceSendsOneSessionCookieAndKeepsOthers) {
  std::vector<std::string> cookies = SetCookies(Send(engine, "GET", "/twice"));
  // One line from the handler and one for the session: the second save replaces the first one's
  // line.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "other=1; Path=/");
  EXPECT_EQ(Read(CookieValue(cookies[1])), "second");
}

TEST_F(SessionTest, ForgedTamperedOrStaleCookiesAreIgnored) {
  const std::int64_t now = Now();
  const tools::CookieStore store(kKey);
  const std::string good = store.Encode("tarvo", {{"captcha", "real"}}, now).value();
  // Shows that the untouched cookie is accepted, so the refusals below come from what each case
  // changes.
  ASSERT_EQ(Read(good), "real");

  // The value has three parts, payload.stamp.signature. In "aa.17.ss" the dots are at 2 and 5, so
  // the stamp starts at 3 and is 5 - 2 - 1 = 2 characters long.
  const std::size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  const std::string stamp = good.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string sig = good.substr(dot2 + 1);
  std::string flipped_sig = good;
  // Picks a letter that differs from the present one; writing a fixed 'A' would change nothing
  // whenever the signature already starts with it.
  flipped_sig[dot2 + 1] = flipped_sig[dot2 + 1] == 'A' ? 'B' : 'A';

  struct Case {
    std::string cookie;
    const char* what;
  };
  // The cases with an altered payload or stamp keep the old signature, while those with another
  // key, name or time are signed correctly for what they hold. The latter show that key, cookie
  // name and age are each checked.
  const std::vector<Case> cases = {
      {tools::Base64UrlEncode(R"({"captcha":"fake"})") + "." + stamp + "." + sig, "payload swapped"},
      {good.substr(0, dot1) + "." + std::to_string(now - 1) + "." + sig, "stamp changed"},
      {flipped_sig, "signature changed"},
      {good.substr(0, dot2 + 1), "signature missing"},
      {good.substr(0, dot1) + "." + stamp, "one part missing"},
      {good + ".x", "extra part"},
      {tools::CookieStore("other").Encode("tarvo", {{"captcha", "real"}}, now).value(), "another key"},
      {store.Encode("session", {{"captcha", "real"}}, now).value(), "signed for another cookie name"},
      {store.Encode("tarvo", {{"captcha", "real"}}, now - 30 * 24 * 3600 - 1).value(), "older than 30 days"},
      {store.Encode("tarvo", {{"captcha", "real"}}, now + 3600).value(), "stamped in the future"},
      {"", "empty"},
      {"garbage", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused cookie is no error for the request: the handler runs with an empty session.
    EXPECT_EQ(Read(c.cookie), "");
  }
  // A day short of the limit, as the engine reads its own clock and a second may pass on the way.
  // The browser's Max-Age of one hour is separate from this 30-day limit.
  EXPECT_EQ(Read(store.Encode("tarvo", {{"captcha", "old"}}, now - 29 * 24 * 3600).value()), "old");
}

// Both ends of the window are inclusive: with t = 1700000000 and a month of 2592000 seconds,
// 1702592000 is accepted and 1702592001 is not. Passing the time in makes such one-second checks
// possible.
TEST(CookieStoreTest, DecodeChecksAgeAgainstTheGivenTime) {
  const tools::CookieStore store(kKey);
  const std::int64_t t = 1'700'000'000;
  const std::string v = store.Encode("tarvo", {{"a", "1"}, {"b", "<&>"}}, t).value();
  const std::int64_t month = 30 * 24 * 3600;
  EXPECT_EQ(store.Decode("tarvo", v, t + month), (tools::SessionValues{{"a", "1"}, {"b", "<&>"}}));
  EXPECT_EQ(store.Decode("tarvo", v, t + month + 1), std::nullopt);
  EXPECT_EQ(store.Decode("tarvo", v, t - tools::CookieStore::kFutureSkew), (tools::SessionValues{{"a", "1"}, {"b", "<&>"}}));
  EXPECT_EQ(store.Decode("tarvo", v, t - tools::CookieStore::kFutureSkew - 1), std::nullopt);
  // Without a key nothing is signed or accepted.
  EXPECT_EQ(tools::CookieStore("").Encode("tarvo", {}, t), std::nullopt);
  EXPECT_EQ(tools::CookieStore("").Decode("tarvo", v, t), std::nullopt);
}

TEST(SessionConfigTest, SignsWithTheDeploymentCookieKey) {
  const char* old = std::getenv("TARVO_COOKIE_KEY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TARVO_COOKIE_KEY", "cfg5k", 1);
  // Drops settings read earlier, so that SessionConfig sees the key set above.
  common::ResetForTest();
  tools::CookieStore store = tools::SessionConfig();
  if (old) {
    setenv("TARVO_COOKIE_KEY", saved.c_str(), 1);
  } else {
    unsetenv("TARVO_COOKIE_KEY");
  }
  // Later tests in this process must not see the temporary key. The store already made keeps it,
  // as the checks below show.
  common::ResetForTest();

  EXPECT_EQ(store.path, "/");
  EXPECT_EQ(store.max_age, 3600);
  const std::string v = store.Encode("tarvo", {{"captcha", "c"}}, 1'700'000'000).value();
  EXPECT_TRUE(tools::CookieStore("cfg5k").Decode("tarvo", v, 1'700'000'000).has_value());
  EXPECT_FALSE(tools::CookieStore("cfg5x").Decode("tarvo", v, 1'700'000'000).has_value());
}

TEST(DefaultSessionTest, NullWithoutTheSessionStep) {
  web::Engine engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1});
  // Starts false, so the test also fails if the handler never runs.
  bool none = false;
  engine.GET("/x", [&none](web::Context& c) {
    none = tools::DefaultSession(c) == nullptr;
    c.String(200, "");
  });
  Send(engine, "GET", "/x");
  EXPECT_TRUE(none);
}

}  // namespace
