#include "cmd/exit.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "web/log_lines.h"

namespace {

// Standard error, slowly: lines are still queued when the process ends.
class SlowStderr : public web::LogOutput {
 public:
  void Add(std::string_view line, std::time_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    web::WriteFully(STDERR_FILENO, line);
  }
  void Flush() override {}
};

void queueLines() {
  auto out = std::make_shared<SlowStderr>();
  for (int i = 0; i < 20; ++i) web::ProcessLogWriter().Add(out, "queued line " + std::to_string(i) + "\n");
}

class ExitTest : public ::testing::Test {
 protected:
  // The child runs the test binary anew, with a log writer of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Lines queued before the end are written where the process can still do
// it: before ExitNow's exit and before a fatal or a stop signal takes its
// course.
TEST_F(ExitTest, QueuedLinesAreWrittenBeforeExitNowAndAFatalSignal) {
  EXPECT_EXIT(
      {
        queueLines();
        cmd::ExitNow(3);
      },
      ::testing::ExitedWithCode(3), "queued line 0\n(.|\n)*queued line 19\n");
  EXPECT_EXIT(
      {
        web::FlushLogsOnFatalSignals();
        queueLines();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "queued line 0\n(.|\n)*queued line 19\n");
  // `tarvo stop` and a supervisor's stop end the worker with SIGTERM.
  EXPECT_EXIT(
      {
        web::FlushLogsOnFatalSignals();
        queueLines();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      ::testing::KilledBySignal(SIGTERM), "queued line 0\n(.|\n)*queued line 19\n");
}

}  // namespace
