/*
 * Rotates a real log file while its descriptor stays open. The same descriptor number is used for
 * writing throughout, so the text found in the fresh file shows that RotateLogIfLarge points it
 * there.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/log_rotation.h"
#include "support/temp_dir.h"

namespace {

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogRotation, ALargeFileMovesAsideAndWritesGoOnInAFreshOne) {
  testsupport::TempDir dir("log-rotation");
  const std::string path = (dir.path() / "tarvo.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  auto write = [&](const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };

  write("small\n");
  EXPECT_FALSE(cmd::RotateLogIfLarge(path, 100, 2, {fd}));
  // Each round brings the file over 100 bytes; the first holds 6 + 101 = 107. Round 3 moves the
  // "d" file to .1 and the "c" file to .2, and the "b" file of round 1 is gone.
  for (int round = 1; round <= 3; ++round) {
    write(std::string(100, static_cast<char>('a' + round)) + "\n");
    EXPECT_TRUE(cmd::RotateLogIfLarge(path, 100, 2, {fd})) << round;
    write("after " + std::to_string(round) + "\n");
  }
  // Only two old files are kept: the newest first.
  EXPECT_EQ(Read(path), "after 3\n");
  EXPECT_EQ(Read(path + ".1"), "after 2\n" + std::string(100, 'd') + "\n");
  EXPECT_EQ(Read(path + ".2"), "after 1\n" + std::string(100, 'c') + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  ::close(fd);
}

}  // namespace
