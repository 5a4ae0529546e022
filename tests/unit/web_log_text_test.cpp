/*
 * Runs web::LogSafe over a table of inputs: control bytes must come out as visible escapes, while
 * UTF-8 text and backslashes pass unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/log_text.h"

namespace {

TEST(LogSafe, ControlBytesCannotBreakOrColourALine) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, since one input holds a NUL at which a const char* would end.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/plain/path?x=1", "/plain/path?x=1"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"中文 ok", "中文 ok"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::LogSafe(c.in), c.out);
  }
}

}  // namespace
