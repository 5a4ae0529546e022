/*
 * Turns the restart counts into a verdict and a text prefix.
 */
#include "cmd/supervisor.h"

#include <fmt/format.h>

namespace cmd {

// Both limits are inclusive: by default round 10 still starts and round 11 does not, and a fourth
// quick failure in a row stops sooner.
Supervisor::Verdict Supervisor::Check() const {
  if (quick_failures_ > limits_.max_quick_failures) return Verdict::kTooManyFailures;
  if (round_ > limits_.max_starts) return Verdict::kTooManyStarts;
  return Verdict::kStart;
}

std::string Supervisor::Prefix(pid_t self) const {
  return fmt::format("守护进程(pid:{}; count:{}/{}; errNum:{}/{}):", self, round_, limits_.max_starts,
                     quick_failures_, limits_.max_quick_failures);
}

}  // namespace cmd
