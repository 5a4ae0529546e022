/*
 * Keeps a running total per key for one local date, in memory and under one mutex. Take moves to
 * the current date before counting; Return leaves the counts alone when its date is not the
 * counted one.
 */
#include "tools/daily_quota.h"

#include "tools/limits.h"

namespace tools {

void DailyQuota::toDateOf(std::int64_t now) {
  if (now < date_end_) return;
  used_.clear();
  date_end_ = NextLocalMidnight(now);
}

bool DailyQuota::Take(const std::string& key, std::uint64_t amount, std::uint64_t limit, std::int64_t now) {
  std::lock_guard lock(mu_);
  toDateOf(now);
  auto it = used_.find(key);
  const std::uint64_t used = it == used_.end() ? 0 : it->second;
  // Comparing with limit - amount avoids overflow in used + amount: limit 100 and amount 30 allow
  // used up to 70.
  if (amount > limit || used > limit - amount) return false;
  if (it == used_.end()) {
    if (used_.size() >= capacity_) used_.clear();
    it = used_.emplace(key, 0).first;
  }
  it->second += amount;
  return true;
}

void DailyQuota::Return(const std::string& key, std::uint64_t amount, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (NextLocalMidnight(now) != date_end_) return;  // another date than the one counted
  auto it = used_.find(key);
  if (it == used_.end()) return;
  // Stops at 0, since the counts may have been cleared since the Take.
  it->second = amount >= it->second ? 0 : it->second - amount;
}

}  // namespace tools
