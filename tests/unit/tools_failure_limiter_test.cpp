/*
 * Checks the failure limiter on a clock the test moves by hand, first for one key's window and
 * then for many keys against the capacity. The last test covers the folding of account names.
 */
#include <gtest/gtest.h>

#include <string>

#include "controller/login_limits.h"
#include "tools/failure_limiter.h"

namespace {

TEST(FailureLimiter, RefusesAKeyWhileItsFailuresFillTheWindow) {
  std::int64_t now = 1000;
  // Three failures within 60 seconds block a key; the 100 is the capacity in keys.
  tools::FailureLimiter limiter(3, 60, 100, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.RetryAfter("a"), 0) << i;
    limiter.Fail("a");
    now += 10;
  }
  // Failures at 1000, 1010 and 1020; the first leaves the window at 1060.
  EXPECT_EQ(limiter.RetryAfter("a"), 30);
  EXPECT_EQ(limiter.RetryAfter("b"), 0);
  now = 1059;
  EXPECT_EQ(limiter.RetryAfter("a"), 1);
  now = 1060;
  EXPECT_EQ(limiter.RetryAfter("a"), 0);
  // The window now holds 1010, 1020 and 1060; the oldest leaves at 1070, hence the wait of 10.
  limiter.Fail("a");
  EXPECT_EQ(limiter.RetryAfter("a"), 10);
  limiter.Reset("a");
  EXPECT_EQ(limiter.RetryAfter("a"), 0);
}

TEST(FailureLimiter, AFloodOfKeysStaysWithinTheCapacity) {
  std::int64_t now = 0;
  tools::FailureLimiter limiter(2, 60, 64, [&] { return now; });
  limiter.Fail("victim");
  limiter.Fail("victim");
  for (int i = 0; i < 10000; ++i) limiter.Fail("k" + std::to_string(i));
  EXPECT_LE(limiter.Size(), 64u);
  // Once the window passed, old keys make room before any other goes.
  now = 61;
  limiter.Fail("late");
  limiter.Fail("late");
  // Two failures fill this limiter's window, so a wait shows that "late" was kept.
  EXPECT_GT(limiter.RetryAfter("late"), 0);
  EXPECT_LE(limiter.Size(), 64u);
}

TEST(FailureLimiter, AccountNamesFoldAsTheDatabaseComparesThem) {
  for (const char* name : {"admin", "Admin", "ADMIN  ", "admin "}) {
    EXPECT_EQ(controller::FoldAccountName(name), "admin") << name;
  }
  // Only trailing spaces are dropped; a leading one stays part of the name.
  EXPECT_EQ(controller::FoldAccountName(" admin"), " admin");
  EXPECT_EQ(controller::FoldAccountName("客服A"), "客服a");
}

}  // namespace
