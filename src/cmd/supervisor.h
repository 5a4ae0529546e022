// The daemon supervisor's restart bookkeeping, apart from the processes.
#pragma once

#include <sys/types.h>

#include <string>

namespace cmd {

struct DaemonLimits {
  int max_starts = 10;
  int max_quick_failures = 3;
  long good_run_seconds = 10;
};

class Supervisor {
 public:
  enum class Verdict { kStart, kTooManyFailures, kTooManyStarts };

  explicit Supervisor(DaemonLimits limits = {}) : limits_(limits) {}

  // What the current round must do, from the counts as they stand.
  Verdict Check() const;
  // "守护进程(pid:..; count:../..; errNum:../..):" for the current round.
  std::string Prefix(pid_t self) const;

  // A start counts as a quick failure until the worker proves otherwise.
  void Started() { ++quick_failures_; }
  void Ran(long seconds) {
    if (seconds >= limits_.good_run_seconds) quick_failures_ = 0;
  }
  void NextRound() { ++round_; }

  int Round() const { return round_; }
  int QuickFailures() const { return quick_failures_; }

 private:
  DaemonLimits limits_;
  int round_ = 1;
  int quick_failures_ = 0;
};

}  // namespace cmd
