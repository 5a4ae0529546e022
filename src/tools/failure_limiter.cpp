#include "tools/failure_limiter.h"

#include <algorithm>
#include <chrono>

namespace tools {

FailureLimiter::FailureLimiter(unsigned limit, std::int64_t window_seconds, std::size_t capacity, Clock clock)
    : limit_(std::max(1u, limit)), window_(window_seconds), capacity_(std::max<std::size_t>(1, capacity)),
      clock_(clock ? std::move(clock) : Clock([] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
      })) {}

void FailureLimiter::Expire(std::deque<std::int64_t>& times, std::int64_t now) const {
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
}

std::int64_t FailureLimiter::RetryAfter(const std::string& key) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return 0;
  Expire(it->second, now);
  if (it->second.size() < limit_) return 0;
  return it->second.front() + window_ - now;
}

void FailureLimiter::Fail(const std::string& key) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  if (failures_.size() >= capacity_ && failures_.find(key) == failures_.end()) MakeRoom(now);
  auto& times = failures_[key];
  Expire(times, now);
  times.push_back(now);
  while (times.size() > limit_) times.pop_front();
}

void FailureLimiter::Reset(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

std::size_t FailureLimiter::Size() {
  std::lock_guard lock(mu_);
  return failures_.size();
}

// Keys whose failures all left the window go first; then, if the table is
// still nearly full, arbitrary keys until an eighth is free, so that a flood
// of new keys costs each insert only a few steps on average.
void FailureLimiter::MakeRoom(std::int64_t now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    Expire(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  const std::size_t keep = capacity_ - std::max<std::size_t>(1, capacity_ / 8);
  while (failures_.size() > keep) failures_.erase(failures_.begin());
}

}  // namespace tools
