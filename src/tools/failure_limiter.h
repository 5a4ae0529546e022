// Failures (wrong passwords) counted per key in a sliding window: a key with
// `limit` failures inside the window is refused until the oldest leaves it.
// The table holds at most `capacity` keys, so a flood of new keys costs a
// bounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tools {

class FailureLimiter {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds

  FailureLimiter(unsigned limit, std::int64_t window_seconds, std::size_t capacity, Clock clock = {});

  // Seconds until `key` may try again; 0 when it may now.
  std::int64_t RetryAfter(const std::string& key);
  void Fail(const std::string& key);
  void Reset(const std::string& key);
  std::size_t Size();

 private:
  // Drops the failures of `times` that left the window.
  void Expire(std::deque<std::int64_t>& times, std::int64_t now) const;
  void MakeRoom(std::int64_t now);

  const unsigned limit_;
  const std::int64_t window_;
  const std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace tools
