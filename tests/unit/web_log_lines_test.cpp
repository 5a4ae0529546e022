#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "web/engine.h"
#include "web/log_lines.h"
#include "support/web_request.h"

namespace {

// The lines of a request leave in one write at its end, in their order, also
// when its handler throws; outside a request a line leaves at once.
TEST(StdoutLines, ARequestsLinesLeaveTogetherAtItsEndEvenWhenItThrows) {
  web::Engine engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1, .request_log = false});
  std::string seen_inside;
  engine.GET("/ok", [&](web::Context& c) {
    web::WriteStdoutLine("first\n");
    seen_inside = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    web::WriteStdoutLine("second\n");
    c.String(200, "ok");
  });
  engine.GET("/throws", [](web::Context&) {
    web::WriteStdoutLine("before the fault\n");
    throw std::runtime_error("fault");
  });

  testing::internal::CaptureStdout();
  testsupport::Send(engine, "GET", "/ok");
  EXPECT_EQ(seen_inside, "") << "nothing is written while the chain runs";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(testsupport::Send(engine, "GET", "/throws").status, 500);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before the fault\n");

  testing::internal::CaptureStdout();
  web::WriteStdoutLine("alone\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "alone\n");
}

}  // namespace
