// Amounts (bytes of uploads) that each key may add up on one local date; the
// counts start again at local midnight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tools {

class DailyQuota {
 public:
  // Past `capacity` keys the counts of the date are forgotten.
  explicit DailyQuota(std::size_t capacity = 100000) : capacity_(capacity) {}

  // Adds `amount` to the key's count of the date that `now` (seconds since
  // 1970) falls on when the count stays within `limit`; false, and nothing
  // added, when it would not.
  bool Take(const std::string& key, std::uint64_t amount, std::uint64_t limit, std::int64_t now);
  // Gives back what a Take of the same date added and was not used.
  void Return(const std::string& key, std::uint64_t amount, std::int64_t now);

 private:
  void toDateOf(std::int64_t now);

  const std::size_t capacity_;
  std::mutex mu_;
  std::int64_t date_end_ = 0;  // the local midnight that ends the counted date
  std::unordered_map<std::string, std::uint64_t> used_;
};

}  // namespace tools
