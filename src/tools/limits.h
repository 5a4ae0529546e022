// In-memory rate limiter: at most `count` counted calls of one key per window,
// with the whole table emptied at start and at every local midnight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tools {

struct LimitQuee {
  std::shared_mutex lock;
  // Seconds since the epoch of the counted calls of each key, oldest first.
  std::unordered_map<std::string, std::vector<std::int64_t>> table;
};

// Keys the table holds at most; past it, idle keys and then arbitrary ones
// are dropped.
inline constexpr std::size_t kLimitTableCapacity = 100000;

// Where the counts live when several servers share them. The limiter asks it
// first and uses its own table when none is given or when it cannot answer.
class LimitStore {
 public:
  virtual ~LimitStore() = default;
  // The decision of LimitFreqSingleAt; nullopt when it cannot be made now.
  virtual std::optional<bool> Take(const std::string& key, unsigned count, std::int64_t window, std::int64_t now) = 0;
};

class Limiter {
 public:
  Limiter() = default;
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when the action named by `key` may happen now (and then it is
  // recorded); false when it must be refused (nothing is recorded). The first
  // call of a key is allowed and not counted. A count of 0 counts as 1.
  bool LimitFreqSingle(const std::string& key, unsigned count, std::int64_t window);
  // The same on this process's table alone, at the time `now`.
  bool LimitFreqSingleAt(const std::string& key, unsigned count, std::int64_t window, std::int64_t now);

  std::optional<std::vector<std::int64_t>> readMap(const std::string& key);
  void writeMap(const std::string& key, std::vector<std::int64_t> list);
  // Empties this process's table (the daily reset).
  void Clear();

  // At start-up, before serving: the counts shared with the other servers.
  void ShareThrough(std::unique_ptr<LimitStore> store) { shared_ = std::move(store); }

  LimitQuee LimitQueeMap;

 private:
  std::unique_ptr<LimitStore> shared_;
};

// 00:00:00 local time of the date that `now` + 24 h falls on; on a day with
// 25 hours that can lie before `now`, and then the midnight after it is used.
std::int64_t NextLocalMidnight(std::int64_t now);

struct LimitResetClock {
  std::function<std::int64_t()> now;
  // Returns false to end the task (only tests do).
  std::function<bool(std::int64_t)> sleep_until;
};

// The reset task's loop: log, empty the table, sleep until the next midnight.
void runLimitReset(Limiter& limiter, const LimitResetClock& clock);

// Starts the reset task of `limiter` on a thread of its own and returns at
// once; the limiter must outlive the process.
void cleanLimitQueue(Limiter& limiter);

}  // namespace tools
