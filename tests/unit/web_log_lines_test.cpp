#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "web/log_lines.h"

namespace {

// The lines of a batch leave in one write at its end, in their order, also
// when an exception ends it; outside a batch a line leaves at once.
TEST(StdoutLines, ABatchsLinesLeaveTogetherAtItsEndEvenWhenItThrows) {
  std::string seen_inside;
  testsupport::CaptureStdout();
  {
    web::StdoutBatch batch;
    web::WriteStdoutLine("first\n");
    seen_inside = testsupport::CapturedStdout();
    testsupport::CaptureStdout();
    {
      web::StdoutBatch inner;  // adds to the outer one
      web::WriteStdoutLine("second\n");
    }
    web::WriteStdoutLine("third\n");
  }
  EXPECT_EQ(seen_inside, "") << "nothing is written while the batch is open";
  EXPECT_EQ(testsupport::CapturedStdout(), "first\nsecond\nthird\n");

  testsupport::CaptureStdout();
  try {
    web::StdoutBatch batch;
    web::WriteStdoutLine("before the fault\n");
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(testsupport::CapturedStdout(), "before the fault\n");

  testsupport::CaptureStdout();
  web::WriteStdoutLine("alone\n");
  EXPECT_EQ(testsupport::CapturedStdout(), "alone\n");
}

// Outside text in a line (a visitor id, a header) cannot end it or start a
// forged one, on standard output or error, in a batch or not; the line's own
// end stays and a missing one is added.
TEST(StdoutLines, ControlBytesInALineAreEscapedOnBothStreams) {
  const struct {
    std::string line;
    std::string written;
  } cases[] = {
      {"visitor x\n2026/01/01 00:00:00 forged\n", "visitor x\\n2026/01/01 00:00:00 forged\n"},
      {std::string("a\r\tb\x1b[2J\0c\x7f", 11), "a\\r\\tb\\x1b[2J\\x00c\\x7f\n"},
      {"no end", "no end\n"},
      {"客服 ok\n", "客服 ok\n"},
  };
  for (const auto& c : cases) {
    testsupport::CaptureStdout();
    web::WriteStdoutLine(c.line);
    {
      web::StdoutBatch batch;
      web::WriteStdoutLine(c.line);
    }
    EXPECT_EQ(testsupport::CapturedStdout(), c.written + c.written);

    testsupport::CaptureStderr();
    web::WriteStderrLine(c.line);
    EXPECT_EQ(testsupport::CapturedStderr(), c.written);
  }
}

}  // namespace
