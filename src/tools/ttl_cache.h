// Copies of values that may be at most `ttl` old, for reads that happen on
// every request while the value behind them changes rarely. The loader runs
// outside the lock (two callers may load the same key at once: both results
// are right). Past `capacity` keys, the expired ones go and then all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tools {

template <typename Value>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;

  TtlCache(Clock::duration ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}

  template <typename Loader>
  Value Get(const std::string& key, Loader&& load) {
    const Clock::time_point now = Clock::now();
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && now < it->second.expires) return it->second.value;
      generation = generation_;
    }
    Value value = load();
    std::lock_guard lock(mu_);
    // A Forget while loading may have dropped what the load read: keep nothing then.
    if (generation != generation_) return value;
    if (entries_.size() >= capacity_ && !entries_.count(key)) makeRoom(now);
    entries_.insert_or_assign(key, Entry{value, now + ttl_});
    return value;
  }

  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
    ++generation_;
  }

  void ForgetAll() {
    std::lock_guard lock(mu_);
    entries_.clear();
    ++generation_;
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point expires;
  };

  void makeRoom(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= capacity_) entries_.clear();
  }

  const Clock::duration ttl_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace tools
