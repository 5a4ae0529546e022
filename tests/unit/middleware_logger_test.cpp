/*
 * Sends requests through an engine that has the logging middleware installed, then reads the log
 * files back and checks their text. Each test creates its own DailyLogger on the fixture's
 * temporary directory, hands it to the middleware, registers routes, sends requests and collects
 * the result with logText(). The checks cover the layout of a line, the masking of token values in
 * the query, and the status and duration logged for an answer given after its handler has
 * returned.
 */
#include "middleware/logger.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/answer_later.h"
#include "support/temp_dir.h"
#include "support/web_request.h"
#include "tools/dailylog.h"
#include "web/engine.h"
#include "web/log_lines.h"

namespace fs = std::filesystem;

namespace {

class MidLoggerTest : public ::testing::Test {
 protected:
  // Joins the text of the files in the log directory. The flush has to come first, because lines
  // are queued and might not be on disk yet. directory_iterator promises no order, so the order of
  // lines is certain within one file only.
  std::string logText() {
    web::FlushLogs();  // the lines queued so far
    std::string text;
    for (const auto& e : fs::directory_iterator(root_)) {
      text += testsupport::TempDir::Read(e.path());
    }
    return text;
  }
  testsupport::TempDir dir_{"midlogger"};
  // Initialised from dir_, so it must stay declared after it: members are built in declaration
  // order.
  const fs::path root_ = dir_.path();
};

TEST_F(MidLoggerTest, OneLinePerRequestWithMaskedTokens) {
  tools::DailyLogger log(root_.string());
  web::Engine engine;
  engine.Use(middleware::NewMidLogger(log));
  engine.GET("/kefu/list", [](web::Context& ctx) { ctx.String(201, "made"); });

  EXPECT_EQ(testsupport::Send(engine, "GET", "/kefu/list?quorel-token=eyJ.secret&page=2").status, 201);
  // No route matches this path, yet the middleware must still log it, with the 404 that the client
  // gets.
  EXPECT_EQ(testsupport::Send(engine, "POST", "/nowhere?Authorization=Bearer%20abc").status, 404);

  std::istringstream in(logText());
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // A third line would mean that a request was logged twice.
  EXPECT_FALSE(std::getline(in, extra)) << extra;

  // The duration column is right-aligned in 13 places, counted in characters.
  const std::string duration = R"( *(\d+(\.\d+)?(ns|µs|ms|s)|\d+m[\d.]+s))";
  // regex_match needs the whole line to fit, so anything extra before, between or after the
  // columns fails. Only the token's value turns into ***; its name and the following page=2 stay.
  const std::regex want_first(R"(time="[^"]+" level=info msg="\| 201 \| )" + duration +
                              R"( \|       127.0.0.1 \| GET \| /kefu/list\?quorel-token=\*\*\*&page=2 \|")");
  const std::regex want_second(R"(time="[^"]+" level=info msg="\| 404 \| )" + duration +
                               R"( \|       127.0.0.1 \| POST \| /nowhere\?Authorization=\*\*\* \|")");
  EXPECT_TRUE(std::regex_match(first, want_first)) << first;
  EXPECT_TRUE(std::regex_match(second, want_second)) << second;
  EXPECT_EQ(first.find("secret"), std::string::npos);

  // "| 201 | " is 8 characters long, so open is the first character of the duration column,
  // padding included; the next " |" ends it.
  const std::size_t open = first.find("| 201 | ") + 8;
  const std::string column = first.substr(open, first.find(" |", open) - open);
  // The micro sign takes two bytes in UTF-8 while size() counts bytes. A column of 13 characters
  // ending in "µs" is therefore 14 bytes long, and one is taken off.
  const std::size_t micro = column.find("\u00b5");
  EXPECT_EQ(column.size() - (micro == std::string::npos ? 0 : 1), 13u) << column;
}

// The query look-up reads past a "#" in the request target, so the log must mask past it too.
TEST_F(MidLoggerTest, TokenBehindAHashInTheTargetIsMaskedToo) {
  tools::DailyLogger log(root_.string());
  web::Engine engine;
  engine.Use(middleware::NewMidLogger(log));
  // Echoing the token proves that the query look-up really finds it behind the "#".
  engine.GET("/kefu/list", [](web::Context& ctx) { ctx.String(200, ctx.Query("quorel-token")); });

  EXPECT_EQ(testsupport::Send(engine, "GET", "/kefu/list?page=2#&quorel-token=eyJ.secret").body, "eyJ.secret");
  const std::string text = logText();
  EXPECT_NE(text.find("/kefu/list?page=2#&quorel-token=*** |"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// The duration column of a request line ("1.5s", "300.2ms", "2m3.5s", ...).
std::chrono::nanoseconds LoggedDuration(const std::string& line) {
  std::smatch m;
  const std::regex column(R"(\| \d{3} \| +(?:(\d+)m)?([\d.]+)(ns|µs|ms|s) \|)");
  // The maximum stands for a line without a duration column; the caller checks the line's format
  // separately.
  if (!std::regex_search(line, m, column)) return std::chrono::nanoseconds::max();
  // Nanoseconds per unit, with microseconds as the remaining case. "2m3.5s" gives 3.5 * 1e9 + 2 *
  // 60e9 = 123.5e9 ns.
  const double scale = m[3] == "ns" ? 1 : m[3] == "ms" ? 1e6 : m[3] == "s" ? 1e9 : 1e3;
  const double minutes = m[1].matched ? std::stod(m[1]) : 0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::stod(m[2]) * scale + minutes * 60e9));
}

// An answer given after the handler returned is logged when it is given: its
// own status and the whole time, also when the handle is dropped unanswered.
TEST_F(MidLoggerTest, ADeferredAnswerIsLoggedWhenGivenWithItsStatus) {
  constexpr auto kDelay = std::chrono::milliseconds(300);
  tools::DailyLogger log(root_.string());
  web::Engine engine;
  engine.Use(middleware::NewMidLogger(log));
  // The handlers assign to this thread by reference. It must be joined before the next request,
  // since assigning to a joinable std::thread ends the program.
  std::thread later;
  engine.GET("/answered", [&](web::Context& ctx) { later = testsupport::AnswerLater(ctx.Defer(), kDelay, 202); });
  engine.GET("/abandoned", [&](web::Context& ctx) { later = testsupport::AnswerLater(ctx.Defer(), kDelay, 0); });

  for (const auto& [path, status] : {std::pair{"/answered", 202}, std::pair{"/abandoned", 500}}) {
    SCOPED_TRACE(path);
    // Both rounds write to the same log, so the text so far is kept to cut the new line out
    // afterwards.
    const std::string before = logText();
    testsupport::Send(engine, "GET", path);
    EXPECT_EQ(logText(), before) << "nothing is logged before the answer is given";
    // After the join the answer has been given, so logText() can flush its line.
    later.join();
    const std::string line = logText().substr(before.size());
    const std::regex want(std::string(R"(time="[^"]+" level=info msg="\| )") + std::to_string(status) +
                          R"( \| +[\d.]+(ms|s) \|       127.0.0.1 \| GET \| )" + path + " \\|\"\n");
    EXPECT_TRUE(std::regex_match(line, want)) << line;
    EXPECT_GE(LoggedDuration(line), kDelay) << line;
  }
}

}  // namespace

