/*
 * Checks how a generation number is read from text and how a child's wait status is put into
 * words. The statuses come from real forked children, so the wording is tested against what the
 * system reports.
 */
#include "cmd/daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(DaemonTest, GenerationIsZeroUnlessTheWholeTextIsANumber) {
  struct Case {
    const char* text;
    int generation;
  };
  // A sign is accepted, but a leading blank, trailing letters or a value beyond int, such as
  // 99999999999, gives 0, the same as an unset text.
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"1", 1}, {"2", 2}, {"+2", 2}, {"-1", -1},
      {"1x", 0},    {" 1", 0}, {"x", 0}, {"99999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::ParseGeneration(c.text), c.generation) << (c.text ? c.text : "(unset)");
  }
}

// The wait status of a real child that runs `body`.
int statusOf(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DaemonTest, DescribesHowAWorkerEnded) {
  EXPECT_EQ(cmd::DescribeExit(statusOf([] {})), "<nil>");
  EXPECT_EQ(cmd::DescribeExit(statusOf([] { ::_exit(2); })), "exit status 2");
  EXPECT_EQ(cmd::DescribeExit(statusOf([] { ::raise(SIGKILL); })), "signal: killed");
  EXPECT_EQ(cmd::DescribeExit(statusOf([] {
              ::signal(SIGTERM, SIG_DFL);
              ::raise(SIGTERM);
            })),
            "signal: terminated");
}

}  // namespace
