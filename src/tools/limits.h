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

extern LimitQuee LimitQueeMap;

// Keys the table holds at most; past it, idle keys and then arbitrary ones
// are dropped.
inline constexpr std::size_t kLimitTableCapacity = 100000;

// True when the action named by `key` may happen now (and then it is
// recorded); false when it must be refused (nothing is recorded). The first
// call of a key is allowed and not counted. A count of 0 counts as 1.
bool LimitFreqSingle(const std::string& key, unsigned count, std::int64_t window);
// The same on this process's table alone, at the time `now`.
bool LimitFreqSingleAt(const std::string& key, unsigned count, std::int64_t window, std::int64_t now);

// Where the counts live when several servers share them. LimitFreqSingle asks
// it first and uses this process's table when none is installed or when it
// cannot answer.
class LimitStore {
 public:
  virtual ~LimitStore() = default;
  // The decision of LimitFreqSingleAt; nullopt when it cannot be made now.
  virtual std::optional<bool> Take(const std::string& key, unsigned count, std::int64_t window, std::int64_t now) = 0;
};
// At start-up, before serving.
void InstallLimitStore(std::unique_ptr<LimitStore> store);

std::optional<std::vector<std::int64_t>> readMap(const std::string& key);
void writeMap(const std::string& key, std::vector<std::int64_t> list);

// 00:00:00 local time of the date that `now` + 24 h falls on; on a day with
// 25 hours that can lie before `now`, and then the midnight after it is used.
std::int64_t NextLocalMidnight(std::int64_t now);

struct LimitResetClock {
  std::function<std::int64_t()> now;
  // Returns false to end the task (only tests do).
  std::function<bool(std::int64_t)> sleep_until;
};

// The reset task's loop: log, empty the table, sleep until the next midnight.
void runLimitReset(const LimitResetClock& clock);

// Starts the reset task on a thread of its own and returns at once; later
// calls do nothing.
void cleanLimitQueue();

}  // namespace tools
