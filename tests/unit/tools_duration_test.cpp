/*
 * Checks the text of durations against a table that runs from zero over each change of unit to
 * both ends of the 64-bit range.
 */
#include "tools/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

// Below a second one unit is used, with a fraction free of trailing zeros. From a minute up,
// smaller units stay even when zero, so 60 s gives 1m0s.
TEST(FormatDuration, ShortestUnitFormLikeGo) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The last case has no positive counterpart in 64 bits, so negating it before formatting would
  // overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {850'000, "850\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'000'123'000, "2.000123s"},
      {2'000'000'001, "2.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {100 * 3'600'000'000'000LL + 1, "100h0m0.000000001s"},
      {-1, "-1ns"},
      {-1'500'000, "-1.5ms"},
      {-90'500'000'000, "-1m30.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
