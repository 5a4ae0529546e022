// The limiter's counts in Redis, so that a request may land on any server:
// the same sequence as the in-process table, each key expiring at the next
// local midnight (the daily reset).
#pragma once

#include "tools/limits.h"
#include "tools/redis.h"

namespace tools {

class RedisLimitStore final : public LimitStore {
 public:
  explicit RedisLimitStore(Redis& redis, std::size_t capacity = kLimitTableCapacity)
      : redis_(redis), capacity_(capacity) {}
  std::optional<bool> Take(const std::string& key, unsigned count, std::int64_t window, std::int64_t now) override;

 private:
  Redis& redis_;
  const std::size_t capacity_;  // keys kept at most, the idlest dropped first
};

}  // namespace tools
