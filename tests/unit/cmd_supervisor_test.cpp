#include "cmd/supervisor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Verdict = cmd::Supervisor::Verdict;

constexpr long kStartFailed = -1;

struct Outcome {
  int starts = 0;
  Verdict verdict = Verdict::kStart;
  std::string prefix;  // of the round that gave up
};

// Drives the bookkeeping the way the supervisor loop does. Each entry of
// `runs` is one worker start: the seconds it ran, or kStartFailed; the last
// entry repeats for as long as the supervisor goes on.
Outcome supervise(std::vector<long> runs) {
  cmd::Supervisor s;
  Outcome out;
  for (;; s.NextRound()) {
    Verdict v = s.Check();
    if (v != Verdict::kStart) {
      out.verdict = v;
      out.prefix = s.Prefix(42);
      return out;
    }
    long run = runs[std::min<std::size_t>(out.starts, runs.size() - 1)];
    ++out.starts;
    s.Started();
    if (run != kStartFailed) s.Ran(run);
    if (out.starts > 100) return out;  // never gave up
  }
}

TEST(SupervisorTest, GivesUpByTheLimits) {
  struct Case {
    const char* name;
    std::vector<long> runs;
    int starts;
    Verdict verdict;
    std::string prefix;
  };
  const Case cases[] = {
      {"every worker dies at once", {0}, 4, Verdict::kTooManyFailures,
       "守护进程(pid:42; count:5/10; errNum:4/3):"},
      {"9 seconds is still quick", {9}, 4, Verdict::kTooManyFailures,
       "守护进程(pid:42; count:5/10; errNum:4/3):"},
      {"failed starts count as quick", {kStartFailed}, 4, Verdict::kTooManyFailures,
       "守护进程(pid:42; count:5/10; errNum:4/3):"},
      {"10 seconds is a good run", {10}, 10, Verdict::kTooManyStarts,
       "守护进程(pid:42; count:11/10; errNum:0/3):"},
      {"a good run clears the quick ones before it", {0, 0, 0, 60, 0, 0, 0, 60, 0, 0}, 10,
       Verdict::kTooManyStarts, "守护进程(pid:42; count:11/10; errNum:2/3):"},
      {"only four in a row end it", {60, 0, kStartFailed, 0, 0}, 5, Verdict::kTooManyFailures,
       "守护进程(pid:42; count:6/10; errNum:4/3):"},
  };
  for (const Case& c : cases) {
    Outcome o = supervise(c.runs);
    EXPECT_EQ(o.starts, c.starts) << c.name;
    EXPECT_EQ(o.verdict, c.verdict) << c.name;
    EXPECT_EQ(o.prefix, c.prefix) << c.name;
  }
}

TEST(SupervisorTest, PrefixShowsTheCountsBeforeTheRoundStarts) {
  cmd::Supervisor s;
  EXPECT_EQ(s.Prefix(7), "守护进程(pid:7; count:1/10; errNum:0/3):");
  s.Started();
  s.Ran(2);
  s.NextRound();
  EXPECT_EQ(s.Prefix(7), "守护进程(pid:7; count:2/10; errNum:1/3):");
}

}  // namespace
