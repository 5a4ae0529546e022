#include "tools/limits.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "tools/plainlog.h"
#include "web/thread_name.h"

namespace tools {

namespace {

// Makes room in a full table: keys idle for longer than `window` go first,
// then arbitrary ones until an eighth is free, so that a flood of new keys
// costs each call only a few steps on average. A dropped key's next call
// counts as its first.
void makeRoom(std::unordered_map<std::string, std::vector<std::int64_t>>& table, const std::string& keep,
              std::int64_t window, std::int64_t now) {
  std::erase_if(table, [&](const auto& item) {
    return item.first != keep && (item.second.empty() || now - item.second.back() > window);
  });
  const std::size_t target = kLimitTableCapacity - kLimitTableCapacity / 8;
  for (auto it = table.begin(); table.size() > target && it != table.end();) {
    it = it->first == keep ? std::next(it) : table.erase(it);
  }
}

}  // namespace

bool Limiter::LimitFreqSingleAt(const std::string& key, unsigned count, std::int64_t window, std::int64_t now) {
  if (count == 0) count = 1;
  std::unique_lock lock(LimitQueeMap.lock);
  auto [it, inserted] = LimitQueeMap.table.try_emplace(key);
  if (inserted) {
    if (LimitQueeMap.table.size() > kLimitTableCapacity) makeRoom(LimitQueeMap.table, key, window, now);
    return true;
  }
  std::vector<std::int64_t>& times = it->second;
  if (times.size() < count) {
    times.push_back(now);
    return true;
  }
  if (window >= now - times.front()) return false;
  times.erase(times.begin());
  times.push_back(now);
  return true;
}

bool Limiter::LimitFreqSingle(const std::string& key, unsigned count, std::int64_t window) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (shared_) {
    if (auto allowed = shared_->Take(key, count, window, now)) return *allowed;
  }
  return LimitFreqSingleAt(key, count, window, now);
}

std::optional<std::vector<std::int64_t>> Limiter::readMap(const std::string& key) {
  std::shared_lock lock(LimitQueeMap.lock);
  auto it = LimitQueeMap.table.find(key);
  if (it == LimitQueeMap.table.end()) return std::nullopt;
  return it->second;
}

void Limiter::writeMap(const std::string& key, std::vector<std::int64_t> list) {
  std::unique_lock lock(LimitQueeMap.lock);
  LimitQueeMap.table[key] = std::move(list);
}

void Limiter::Clear() {
  std::unique_lock lock(LimitQueeMap.lock);
  LimitQueeMap.table.clear();
}

namespace {

std::int64_t midnightOf(std::time_t instant, int days_after) {
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return -1;
  local.tm_mday += days_after;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

std::int64_t NextLocalMidnight(std::int64_t now) {
  std::time_t later = static_cast<std::time_t>(now + 24 * 3600);
  std::int64_t next = midnightOf(later, 0);
  // Without this the task would reset in a busy loop for the extra hour of
  // the night the clocks go back.
  if (next != -1 && next <= now) next = midnightOf(later, 1);
  return next == -1 || next <= now ? now + 24 * 3600 : next;
}

void runLimitReset(Limiter& limiter, const LimitResetClock& clock) {
  for (;;) {
    LogPrintln("cleanLimitQueue start...");
    limiter.Clear();
    if (!clock.sleep_until(NextLocalMidnight(clock.now()))) return;
  }
}

void cleanLimitQueue(Limiter& limiter) {
  std::thread([&limiter] {
    web::NameThisThread("limiter-reset");
    runLimitReset(limiter, {
                               [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                               [](std::int64_t until) {
                                 std::this_thread::sleep_until(
                                     std::chrono::system_clock::from_time_t(static_cast<std::time_t>(until)));
                                 return true;
                               },
                           });
  }).detach();
}

}  // namespace tools
