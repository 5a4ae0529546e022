#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "web/log_lines.h"

namespace {

// The lines of a batch leave in one write at its end, in their order, also
// when an exception ends it; outside a batch a line leaves at once.
TEST(StdoutLines, ABatchsLinesLeaveTogetherAtItsEndEvenWhenItThrows) {
  std::string seen_inside;
  testing::internal::CaptureStdout();
  {
    web::StdoutBatch batch;
    web::WriteStdoutLine("first\n");
    seen_inside = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    {
      web::StdoutBatch inner;  // adds to the outer one
      web::WriteStdoutLine("second\n");
    }
    web::WriteStdoutLine("third\n");
  }
  EXPECT_EQ(seen_inside, "") << "nothing is written while the batch is open";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\nthird\n");

  testing::internal::CaptureStdout();
  try {
    web::StdoutBatch batch;
    web::WriteStdoutLine("before the fault\n");
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before the fault\n");

  testing::internal::CaptureStdout();
  web::WriteStdoutLine("alone\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "alone\n");
}

}  // namespace
