/*
 * Checks the rate limiter, the computation of the next local midnight and the loop that empties
 * the limiter's table each day. LimitFreqSingleAt takes the time as an argument, so windows are
 * tested without waiting, and readMap and writeMap show or set the times stored for a key. A
 * limiter may ask a shared store first and uses its own table when the store has no answer. The
 * reset loop gets its clock and its sleep as callbacks, which lets a test run several days at once
 * and end the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/limits.h"

#include "support/captured_output.h"

namespace {

TEST(LimitFreqSingleTest, CountOneWindowTwo) {
  tools::Limiter limiter;
  const std::string key = "test-one:" + std::to_string(std::time(nullptr));
  const std::int64_t t = 1'700'000'000;
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t - 50));  // first call: allowed, not counted
  EXPECT_EQ(limiter.readMap(key), std::vector<std::int64_t>{});
  // This call is the first one recorded. With a count of 1 and a window of 2, the next is allowed
  // only when more than 2 seconds have passed: t + 2 is refused and t + 3 allowed, and the new
  // time replaces the old one.
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t));
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 1, 2, t + 1));
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 1, 2, t + 2));
  EXPECT_EQ(limiter.readMap(key), std::vector<std::int64_t>{t});  // refusals record nothing
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t + 3));
  EXPECT_EQ(limiter.readMap(key), std::vector<std::int64_t>{t + 3});
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 1, 2, t + 5));
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t + 6));
}

TEST(LimitFreqSingleTest, RefusedCallsDoNotPushTheWindow) {
  tools::Limiter limiter;
  const std::string key = "test-refused";
  const std::int64_t t = 1'700'000'000;
  ASSERT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t - 10));
  ASSERT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t));
  // A refused call at t+2 must not become the new reference point.
  for (std::int64_t s : {t, t + 1, t + 2}) EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 1, 2, s));
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, t + 3));
}

// With a count of 3 the oldest of the last three recorded times decides. The list t, t + 4, t + 8
// refuses t + 10, since 10 is not more than the window of 10, and lets t + 11 in.
TEST(LimitFreqSingleTest, CountAboveOneKeepsTheOldestCountTimes) {
  tools::Limiter limiter;
  const std::string key = "test-three";
  const std::int64_t t = 1'700'000'000;
  ASSERT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t));  // uncounted
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t));
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t + 4));
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t + 8));
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 3, 10, t + 10));  // oldest (t) is within 10 s
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t + 11));   // t drops out
  EXPECT_EQ(limiter.readMap(key), (std::vector<std::int64_t>{t + 4, t + 8, t + 11}));
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 3, 10, t + 14));  // now t+4 is the oldest
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 3, 10, t + 15));
}

TEST(LimitFreqSingleTest, KeysAreIndependentAndRealClockWorks) {
  tools::Limiter limiter;
  const std::string a = "test-real-a", b = "test-real-b";
  EXPECT_TRUE(limiter.LimitFreqSingle(a, 1, 2));
  EXPECT_TRUE(limiter.LimitFreqSingle(a, 1, 2));
  // Relies on the three calls running within the 2-second window of the real clock.
  EXPECT_FALSE(limiter.LimitFreqSingle(a, 1, 2));
  EXPECT_TRUE(limiter.LimitFreqSingle(b, 1, 2));
  EXPECT_TRUE(limiter.LimitFreqSingle(b, 1, 2));
  EXPECT_EQ(limiter.readMap("test-never-used"), std::nullopt);
}

TEST(LimitFreqSingleTest, ConcurrentCallersNeverGetMoreThanTheCount) {
  tools::Limiter limiter;
  for (unsigned count : {1u, 3u}) {
    SCOPED_TRACE(count);
    const std::string key = "test-race-" + std::to_string(count);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The lambda holds key, count and allowed by reference, so the threads must be joined before
      // this loop pass ends.
      threads.emplace_back([&] {
        for (int j = 0; j < 500; ++j) {
          if (limiter.LimitFreqSingleAt(key, count, 100, 1'700'000'000)) ++allowed;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // All 4000 calls use the same instant, so no recorded time ever leaves the window. A check and
    // a record that were not one atomic step could let more callers through.
    EXPECT_EQ(allowed.load(), static_cast<int>(count) + 1);  // + the uncounted first call
  }
}

TEST(LimitFreqSingleTest, AFloodOfKeysKeepsTheTableBounded) {
  tools::Limiter limiter;
  const std::int64_t now = 5000;
  // The keys share one instant, so none of them is older than another when room has to be made.
  // The last key added must still be in the table afterwards.
  for (std::size_t i = 0; i < tools::kLimitTableCapacity + 1000; ++i) {
    limiter.LimitFreqSingleAt("flood-" + std::to_string(i), 1, 2, now);
  }
  std::size_t size;
  {
    // The block releases the shared lock before readMap is called below.
    std::shared_lock lock(limiter.LimitQueeMap.lock);
    size = limiter.LimitQueeMap.table.size();
  }
  EXPECT_LE(size, tools::kLimitTableCapacity);
  EXPECT_TRUE(limiter.readMap("flood-" + std::to_string(tools::kLimitTableCapacity + 999)).has_value());
}

TEST(LimitFreqSingleTest, WriteMapReplacesTheList) {
  tools::Limiter limiter;
  const std::string key = "test-write";
  // A key with a stored list no longer gets the uncounted first call: 1 second after the written
  // time is refused, 3 seconds after it is allowed.
  limiter.writeMap(key, {1'700'000'000});
  EXPECT_FALSE(limiter.LimitFreqSingleAt(key, 1, 2, 1'700'000'001));
  EXPECT_TRUE(limiter.LimitFreqSingleAt(key, 1, 2, 1'700'000'003));
}

// A shared store that answers a fixed decision, or none.
class FixedStore final : public tools::LimitStore {
 public:
  explicit FixedStore(std::optional<bool> answer) : answer_(answer) {}
  std::optional<bool> Take(const std::string&, unsigned, std::int64_t, std::int64_t) override { return answer_; }

 private:
  std::optional<bool> answer_;
};

TEST(LimitFreqSingleTest, ASharedStoreDecidesAndItsSilenceFallsBackToTheLimitersOwnTable) {
  tools::Limiter refusing, silent, alone;
  refusing.ShareThrough(std::make_unique<FixedStore>(false));
  silent.ShareThrough(std::make_unique<FixedStore>(std::nullopt));
  EXPECT_FALSE(refusing.LimitFreqSingle("shared-key", 1, 2)) << "the first call of a key, refused by the store";
  EXPECT_EQ(refusing.readMap("shared-key"), std::nullopt) << "a store's decision leaves the own table alone";

  // A store without an answer must behave like no store at all: one uncounted call, one counted
  // call, then a refusal.
  for (tools::Limiter* limiter : {&silent, &alone}) {
    EXPECT_TRUE(limiter->LimitFreqSingle("shared-key", 1, 2));
    EXPECT_TRUE(limiter->LimitFreqSingle("shared-key", 1, 2));
    EXPECT_FALSE(limiter->LimitFreqSingle("shared-key", 1, 2));
  }
  // Limiters share nothing: the third limiter's key was new to it.
  EXPECT_TRUE(tools::Limiter().LimitFreqSingle("shared-key", 1, 2));
}

// Runs the body with TZ set to `zone`, restoring the former zone afterwards.
template <class F>
void inZone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  // Copies the text before setenv, which may invalidate the pointer from getenv. An unset TZ is
  // remembered as nullopt, because setting it to an empty string instead would not restore the
  // former state.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", zone, 1);
  // localtime_r need not read TZ again by itself, so tzset has to follow each change of the
  // variable.
  tzset();
  body();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(NextLocalMidnightTest, MidnightOfTheNextLocalDate) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t want;
    const char* what;
  };
  const Case cases[] = {
      // 2024-05-10 13:20:00Z
      {"UTC", 1715347200, 1715385600, "UTC afternoon -> 2024-05-11T00:00Z"},
      {"UTC", 1715385600, 1715472000, "exactly midnight -> the following one"},
      // Shanghai (+08:00): 2024-05-10 23:59:59 local is 15:59:59Z.
      {"Asia/Shanghai", 1715356799, 1715356800, "one second before local midnight"},
      {"Asia/Shanghai", 1715356800, 1715443200, "at local midnight -> next day"},
      // Berlin, 2024-03-31 has 23 hours (02:00 CET -> 03:00 CEST).
      // now = 2024-03-30 12:00 CET (11:00Z); next = 2024-03-31 00:00 CET (2024-03-30T23:00Z).
      {"Europe/Berlin", 1711796400, 1711839600, "day before spring forward"},
      // now = 2024-03-31 00:00 CET; next = 2024-04-01 00:00 CEST (2024-03-31T22:00Z).
      {"Europe/Berlin", 1711839600, 1711922400, "start of the short day"},
      // now = 2024-03-30 23:30 CET: +24 h lands on April 1st, so March 31st is skipped.
      {"Europe/Berlin", 1711837800, 1711922400, "half an hour before the short day"},
      // 2024-10-27 has 25 hours (03:00 CEST -> 02:00 CET).
      // now = 2024-10-27 00:00 CEST (2024-10-26T22:00Z); +24 h is still the 27th, 23:00 CET:
      // the midnight after it, 2024-10-28 00:00 CET (2024-10-27T23:00Z), and not `now` again.
      {"Europe/Berlin", 1729980000, 1730070000, "start of the long day"},
      {"Europe/Berlin", 1729983000, 1730070000, "inside the first hour of the long day"},
      // now = 2024-10-27 02:00 CEST, before the clocks go back: +24 h is the 28th.
      {"Europe/Berlin", 1729987200, 1730070000, "later on the long day"},
  };
  for (const Case& c : cases) {
    inZone(c.zone, [&] {
      SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
      std::int64_t next = tools::NextLocalMidnight(c.now);
      EXPECT_EQ(next, c.want);
      std::time_t t = static_cast<std::time_t>(next);
      std::tm local{};
      localtime_r(&t, &local);
      // Checks the result through the zone rules as well, independently of the expected number in
      // the table.
      EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0);
    });
  }
}

TEST(LimitResetTest, EveryRoundLogsEmptiesTheTableAndSleepsUntilMidnight) {
  tools::Limiter limiter;
  inZone("Europe/Berlin", [&] {
    const std::int64_t start = 1711796400;  // 2024-03-30 12:00 CET
    std::int64_t clock = start;
    std::vector<std::int64_t> sleeps;
    std::vector<bool> left_after_reset;

    limiter.writeMap("test-reset", {start});
    testsupport::CaptureStderr();
    // The first callback tells the time and the second stands for the sleep, returning false to
    // end the loop. Setting clock to the requested instant makes each round start at the midnight
    // the previous one asked for.
    tools::runLimitReset(limiter, {
                                      [&] { return clock; },
                                      [&](std::int64_t until) {
                                        // The table has to be empty already when the sleep begins,
                                        // so the key is looked up here and not after the loop.
                                        left_after_reset.push_back(limiter.readMap("test-reset").has_value());
                                        sleeps.push_back(until);
                                        clock = until;  // the sleep ends at the asked instant
                                        if (sleeps.size() == 3) return false;
                                        // Puts the key back in the table, so that finding it gone
                                        // in the next round proves another reset.
                                        EXPECT_TRUE(limiter.LimitFreqSingleAt("test-reset", 1, 2, clock));
                                        EXPECT_TRUE(limiter.LimitFreqSingleAt("test-reset", 1, 2, clock));
                                        return true;
                                      },
                                  });
    std::string log = testsupport::CapturedStderr();

    // Refilled after each round, empty again at the start of the next.
    EXPECT_EQ(left_after_reset, (std::vector<bool>{false, false, false}));
    // The gaps follow the local calendar: 12 hours from noon to midnight, then 23 hours across the
    // short day, then 24.
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>{1711839600, 1711922400, 1712008800}));
    std::size_t lines = 0;
    for (std::size_t at = log.find("cleanLimitQueue start..."); at != std::string::npos;
         at = log.find("cleanLimitQueue start...", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 3u);
  });
}

}  // namespace
