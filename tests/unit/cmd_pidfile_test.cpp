/*
 * Checks the text form of a pair of process ids and its writing to disk. Formatting and parsing
 * have to agree, since an id that does not parse is silently left out of the list.
 */
#include "cmd/pidfile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(PidFileTest, ParseKeepsPositiveDecimalIdsInFileOrder) {
  struct Case {
    std::string text;
    std::vector<pid_t> ids;
  };
  // Entries are judged one by one: a bad one is dropped and its neighbours stay, as in
  // "$(reboot),42". Signs, zero, hex and values above 2147483647 are refused; blanks around an id
  // are not.
  const Case cases[] = {
      {"2210,2245", {2210, 2245}},
      {"2245,2210", {2245, 2210}},
      {"17", {17}},
      {"", {}},
      {" 12 ,\n34\n", {12, 34}},
      {"1,,2", {1, 2}},
      {"0,-5,+7,abc,12x,0x10", {}},
      {"2147483647", {2147483647}},
      {"2147483648,99999999999999999999", {}},
      {"1;2", {}},
      {"$(reboot),42", {42}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::ParsePidFile(c.text), c.ids) << "text: \"" << c.text << "\"";
  }
}

TEST(PidFileTest, FormatRoundTrips) {
  EXPECT_EQ(cmd::FormatPidFile(2210, 2245), "2210,2245");
  EXPECT_EQ(cmd::ParsePidFile(cmd::FormatPidFile(1, 99)), (std::vector<pid_t>{1, 99}));
}

class PidFileWriteTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return testsupport::TempDir::Read(p); }
  testsupport::TempDir temp_{"pidfile"};
  // Refers into temp_, so it has to be declared after it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(PidFileWriteTest, ReplacesAnOlderFileWithNoLineEndAndNoLeftovers) {
  const fs::path file = dir_ / "tarvo.sock";
  std::ofstream(file) << "123456789,987654321\n";

  // The new text is shorter than the old, so digits left over from the old file would show.
  ASSERT_TRUE(cmd::WritePidFile(file.string(), 2210, 2245));
  EXPECT_EQ(read(file), "2210,2245");

  ASSERT_TRUE(cmd::WritePidFile(file.string(), 7, 8));
  EXPECT_EQ(read(file), "7,8");
  // A single entry in the directory means that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PidFileWriteTest, ReportsADirectoryThatCannotTakeIt) {
  EXPECT_FALSE(cmd::WritePidFile((dir_ / "missing" / "tarvo.sock").string(), 1, 2));
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
