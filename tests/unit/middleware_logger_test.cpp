#include "middleware/logger.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/web_request.h"
#include "tools/dailylog.h"
#include "web/engine.h"

namespace fs = std::filesystem;

namespace {

class MidLoggerTest : public ::testing::Test {
 protected:
  std::string logText() {
    std::string text;
    for (const auto& e : fs::directory_iterator(root_)) {
      text += testsupport::TempDir::Read(e.path());
    }
    return text;
  }
  testsupport::TempDir dir_{"midlogger"};
  const fs::path root_ = dir_.path();
};

TEST_F(MidLoggerTest, OneLinePerRequestWithMaskedTokens) {
  tools::DailyLogger log(root_.string());
  web::Engine engine;
  engine.Use(middleware::NewMidLogger(log));
  engine.GET("/kefu/list", [](web::Context& ctx) { ctx.String(201, "made"); });

  EXPECT_EQ(testsupport::Send(engine, "GET", "/kefu/list?quorel-token=eyJ.secret&page=2").status, 201);
  EXPECT_EQ(testsupport::Send(engine, "POST", "/nowhere?Authorization=Bearer%20abc").status, 404);

  std::istringstream in(logText());
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, extra)) << extra;

  // The duration column is right-aligned in 13 places, counted in characters.
  const std::string duration = R"( *(\d+(\.\d+)?(ns|µs|ms|s)|\d+m[\d.]+s))";
  const std::regex want_first(R"(time="[^"]+" level=info msg="\| 201 \| )" + duration +
                              R"( \|       127.0.0.1 \| GET \| /kefu/list\?quorel-token=\*\*\*&page=2 \|")");
  const std::regex want_second(R"(time="[^"]+" level=info msg="\| 404 \| )" + duration +
                               R"( \|       127.0.0.1 \| POST \| /nowhere\?Authorization=\*\*\* \|")");
  EXPECT_TRUE(std::regex_match(first, want_first)) << first;
  EXPECT_TRUE(std::regex_match(second, want_second)) << second;
  EXPECT_EQ(first.find("secret"), std::string::npos);

  const std::size_t open = first.find("| 201 | ") + 8;
  const std::string column = first.substr(open, first.find(" |", open) - open);
  const std::size_t micro = column.find("\u00b5");
  EXPECT_EQ(column.size() - (micro == std::string::npos ? 0 : 1), 13u) << column;
}

// The query look-up reads past a "#" in the request target, so the log must mask past it too.
TEST_F(MidLoggerTest, TokenBehindAHashInTheTargetIsMaskedToo) {
  tools::DailyLogger log(root_.string());
  web::Engine engine;
  engine.Use(middleware::NewMidLogger(log));
  engine.GET("/kefu/list", [](web::Context& ctx) { ctx.String(200, ctx.Query("quorel-token")); });

  EXPECT_EQ(testsupport::Send(engine, "GET", "/kefu/list?page=2#&quorel-token=eyJ.secret").body, "eyJ.secret");
  const std::string text = logText();
  EXPECT_NE(text.find("/kefu/list?page=2#&quorel-token=*** |"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
