/*
 * Sends requests through a small web engine to test two middleware steps: one puts cross-site
 * headers on answers, the other refuses listed client addresses. Steps and routes work in the
 * order of their registration, so the tests choose that order on purpose, then look at status,
 * body, headers and whether the handler ran. The address check is first given a lookup made by the
 * test, then the one that reads the database table.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "middleware/cross.h"
#include "middleware/ipblack.h"
#include "models/ipblacks.h"
#include "models_testdb.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/web_request.h"
#include "web/engine.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Send;

// The values are compared as exact text, including the places where no blank follows a comma.
const char* const kCrossHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE"},
    {"Access-Control-Allow-Headers", "Authorization, Content-Length, X-CSRF-Token, Token,session"},
    {"Access-Control-Expose-Headers", "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers"},
    {"Access-Control-Allow-Credentials", "true"},
};

class CrossSiteTest : public ::testing::Test {
 protected:
  CrossSiteTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}) {}

  // Gives the static mount a file to answer with, so that its case is a real 200 and not a 404.
  void SetUp() override { temp.Write("app.js", "console.log(1)"); }

  web::Engine engine;
  testsupport::TempDir temp{"cross"};
  // Initialised from temp, so it has to stay declared after it.
  const std::filesystem::path& dir = temp.path();
};

TEST_F(CrossSiteTest, FiveHeadersOnRoutesAnd404ButNotOnEarlierStaticMounts) {
  // Mounted before Use on purpose: the step covers what is registered after it, and the last case
  // expects a static answer without the headers.
  engine.Static("/static", dir.string());
  engine.Use(middleware::CrossSite);
  engine.POST("/check", [](web::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "https://handler.example");  // a handler may still override
    c.String(200, "checked");
  });
  engine.GET("/plain", [](web::Context& c) { c.String(200, "plain"); });

  struct Case {
    const char* method;
    const char* target;
    int status;
    bool cross;
  };
  const Case cases[] = {
      {"GET", "/plain", 200, true},
      {"GET", "/nowhere", 404, true},
      {"OPTIONS", "/check", 404, true},  // no pre-flight answer of its own
      {"GET", "/static/app.js", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The Origin differs from that of the engine, yet the expected answer is the same fixed "*"
    // and not an echo of it.
    auto a = Send(engine, c.method, c.target, {{"Origin", "https://elsewhere.example"}});
    EXPECT_EQ(a.status, c.status);
    for (const auto& [name, value] : kCrossHeaders) {
      if (c.cross) {
        EXPECT_EQ(a.headers.Get(name), value) << name;
      } else {
        EXPECT_FALSE(a.headers.Has(name)) << name;
      }
    }
  }

  auto check = Send(engine, "POST", "/check");
  EXPECT_EQ(check.body, "checked");
  // The handler runs after the step, so its value stands for this one header, while the others
  // keep what the step wrote.
  EXPECT_EQ(check.headers.Get("Access-Control-Allow-Origin"), "https://handler.example");
  EXPECT_EQ(check.headers.Get("Access-Control-Allow-Credentials"), "true");
}

TEST(CrossSiteStepTest, ReplacesEarlierValuesAndRunsTheRestOfTheChain) {
  web::Engine engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1});
  bool after = false;
  // Leaves two values under one name before the step runs. A step that only added its own would
  // end with three.
  engine.Use([](web::Context& c) {
    c.AddHeader("Access-Control-Allow-Origin", "https://a.example");
    c.AddHeader("Access-Control-Allow-Origin", "https://b.example");
  });
  engine.Use(middleware::CrossSite);
  engine.GET("/x", [&after](web::Context& c) {
    after = true;
    c.String(200, "x");
  });
  auto a = Send(engine, "GET", "/x");
  EXPECT_TRUE(after);
  int origins = 0;
  // Walks through all headers, since asking for one by name could hide a second value.
  for (const auto& [name, value] : a.headers.All()) {
    if (name == "Access-Control-Allow-Origin") {
      ++origins;
      EXPECT_EQ(value, "*");
    }
  }
  EXPECT_EQ(origins, 1);
}

class IpblackTest : public ::testing::Test {
 protected:
  IpblackTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}) {
    // X-Forwarded-For is believed only when the request comes from this address. For any other
    // sender the address of the connection itself is looked up.
    engine.SetTrustedProxies({"10.0.0.1"});
  }

  // Registers POST /guarded behind `guard`; the handler records that it ran.
  void Route(web::Handler guard) {
    // The guard stands before the handler in the chain, so a refusal shows in handled staying at
    // 0.
    engine.POST("/guarded", std::move(guard), [this](web::Context& c) {
      ++handled;
      c.String(200, "handled");
    });
  }

  web::Engine engine;
  int handled = 0;
};

TEST_F(IpblackTest, ListedClientAddressIsRefusedAndNoHandlerRuns) {
  std::set<std::string> asked;
  // The lookup is passed in as a function, so this test needs no database. It also records each
  // address it was asked about, for the check after the loop.
  Route(middleware::IpblackWith([&asked](const std::string& ip) {
    asked.insert(ip);
    return ip == "6.6.6.6";
  }));

  struct Case {
    const char* remote;
    const char* forwarded;
    bool refused;
    const char* what;
  };
  const Case cases[] = {
      {"6.6.6.6", "", true, "listed, direct"},
      {"7.7.7.7", "", false, "not listed"},
      {"7.7.7.7", "6.6.6.6", false, "forged header from a direct client changes nothing"},
      {"10.0.0.1", "6.6.6.6", true, "listed, behind a trusted proxy"},
      {"6.6.6.6", "7.7.7.7", true, "a listed client cannot hide behind a header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all cases, so the count has to start again for each.
    handled = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty text in the table means that the header is not sent at all.
    if (*c.forwarded) headers.emplace_back("X-Forwarded-For", c.forwarded);
    auto a = Send(engine, MakeRequest("POST", "/guarded", headers, "", c.remote));
    // A refusal is an HTTP 200 as well; its code 400 stands in the JSON body, so the body and the
    // count have to tell the two apart.
    EXPECT_EQ(a.status, 200);
    if (c.refused) {
      EXPECT_EQ(a.body, R"({"code":400,"msg":"IP已被加入黑名单"})");
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(handled, 0);
    } else {
      EXPECT_EQ(a.body, "handled");
      EXPECT_EQ(handled, 1);
    }
  }
  // The proxy's own address is never what gets looked up.
  EXPECT_EQ(asked, (std::set<std::string>{"6.6.6.6", "7.7.7.7"}));
}

class IpblackTableTest : public models_test::DbTest {};

TEST_F(IpblackTableTest, GuardFollowsTheTable) {
  TARVO_REQUIRE_DB();
  testsupport::TestApp parts(store);
  web::Engine engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1});
  int handled = 0;
  // Ipblack needs the app besides the context, so a lambda ties it to parts.app. The lambda holds
  // a reference, and parts has to outlive the requests.
  engine.POST(
      "/guarded", [&parts](web::Context& c) { middleware::Ipblack(parts.app, c); },
      [&handled](web::Context& c) {
        ++handled;
        c.String(200, "handled");
      });
  auto from = [&engine](const char* ip) { return Send(engine, MakeRequest("POST", "/guarded", {}, "", ip)); };

  // A zero here would mean that no entry was made, and the refusal expected next would have no
  // ground.
  ASSERT_NE(models::CreateIpblack(store, "198.51.100.7", "agent"), 0u);
  EXPECT_EQ(from("198.51.100.7").body, R"({"code":400,"msg":"IP已被加入黑名单"})");
  EXPECT_EQ(from("198.51.100.8").body, "handled");
  // Two requests were sent and one was refused, so the handler ran once.
  EXPECT_EQ(handled, 1);

  // The same engine must let the address pass right after the removal, so the guard may not hold
  // on to an earlier result.
  models::DeleteIpblackByIp(store, "198.51.100.7");
  EXPECT_EQ(from("198.51.100.7").body, "handled");
  EXPECT_EQ(handled, 2);
}

}  // namespace
