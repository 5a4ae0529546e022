/*
 * Puts one DailyQuota through a chain of takes and returns at times given by hand, so each
 * expectation rests on the calls before it.
 */
#include "tools/daily_quota.h"

#include <gtest/gtest.h>

#include "tools/limits.h"

namespace {

constexpr std::int64_t kNoon = 1'700'000'000;  // any moment; dates are found from it

TEST(DailyQuota, EachKeyAddsUpToTheLimitOnOneDateAndStartsAgainOnTheNext) {
  tools::DailyQuota quota;
  EXPECT_TRUE(quota.Take("a", 600, 1000, kNoon));
  // 600 + 401 would pass 1000; the refused take adds nothing, so 400 still fits next.
  EXPECT_FALSE(quota.Take("a", 401, 1000, kNoon + 1));
  EXPECT_TRUE(quota.Take("a", 400, 1000, kNoon + 2)) << "exactly the limit";
  EXPECT_FALSE(quota.Take("a", 1, 1000, kNoon + 3));
  EXPECT_TRUE(quota.Take("b", 1000, 1000, kNoon + 3)) << "another key has its own count";
  EXPECT_FALSE(quota.Take("c", 1001, 1000, kNoon + 3));
  EXPECT_FALSE(quota.Take("d", UINT64_MAX, UINT64_MAX - 1, kNoon + 3));

  // Leaves 700 counted, so 300 fits exactly and 1 more does not.
  quota.Return("a", 300, kNoon + 4);
  EXPECT_TRUE(quota.Take("a", 300, 1000, kNoon + 5));
  EXPECT_FALSE(quota.Take("a", 1, 1000, kNoon + 5));

  const std::int64_t next_date = tools::NextLocalMidnight(kNoon);
  EXPECT_FALSE(quota.Take("a", 1, 1000, next_date - 1));
  EXPECT_TRUE(quota.Take("a", 1000, 1000, next_date));
  // What is given back for the date before is not taken off this one.
  quota.Return("a", 1000, next_date - 1);
  EXPECT_FALSE(quota.Take("a", 1, 1000, next_date + 1));
}

}  // namespace
