/*
 * Checks the file helpers on real files, links and directories in a temporary tree. The first
 * tests ask whether a path exists and which error comes back when that cannot be told. The later
 * ones read content by relative name, looked up in a given directory or in the recorded start
 * directory.
 */
#include "tools/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& relative, const std::string& content) { return temp_.Write(relative, content); }

  testsupport::TempDir temp_{"file"};
  // A reference into temp_, which therefore has to be declared first.
  const fs::path& root_ = temp_.path();
};

// The two questions are not opposites: an empty file gets false from both. Links are followed, so
// a dangling one counts as missing.
TEST_F(FileTest, ExistenceOfPathsOfEachKind) {
  const std::string empty = write("import.sql", "");
  const std::string full = write("data.txt", "x");
  const std::string dir = (root_ / "sub").string();
  fs::create_directory(dir);
  fs::create_symlink(full, root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");

  struct Case {
    std::string path;
    bool exists;
    bool not_exists;
  };
  const Case cases[] = {
      {(root_ / "missing").string(), false, true},
      {(root_ / "missing" / "deeper").string(), false, true},
      {empty, false, false},  // an empty file is "missing" for one test, present for the other
      {full, true, false},
      {dir, true, false},
      {(root_ / "link").string(), true, false},
      {(root_ / "dangling").string(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = tools::IsFileExist(c.path);
    EXPECT_EQ(e.ok, c.exists);
    EXPECT_FALSE(e.error);
    auto n = tools::IsFileNotExist(c.path);
    EXPECT_EQ(n.ok, c.not_exists);
    EXPECT_FALSE(n.error);
  }
}

TEST_F(FileTest, StatusErrorsAreReportedNotHidden) {
  const std::string file = write("plain", "x");
  struct Case {
    std::string path;
    std::errc error;
  };
  // The first path goes through a regular file as if it were a directory; the second has a single
  // name of 300 characters, longer than common file systems allow.
  const Case cases[] = {
      {file + "/child", std::errc::not_a_directory},
      {(root_ / std::string(300, 'n')).string(), std::errc::filename_too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    auto e = tools::IsFileExist(c.path);
    EXPECT_FALSE(e.ok);
    // Neither function says yes when the status is unknown, and both pass on the same error, so a
    // caller has to look at error before trusting ok.
    EXPECT_EQ(e.error, c.error);
    auto n = tools::IsFileNotExist(c.path);
    EXPECT_FALSE(n.ok);
    EXPECT_EQ(n.error, c.error);
  }
}

TEST_F(FileTest, UnreadableDirectoryOnTheWayGivesPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("locked/inner.txt", "x");
  // With no permissions on the directory, the file inside cannot be examined. TempDir gives them
  // back before it removes the tree.
  fs::permissions(root_ / "locked", fs::perms::none);
  auto e = tools::IsFileExist((root_ / "locked" / "inner.txt").string());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, std::errc::permission_denied);
  auto n = tools::IsFileNotExist((root_ / "locked" / "inner.txt").string());
  EXPECT_FALSE(n.ok);
  EXPECT_EQ(n.error, std::errc::permission_denied);
}

TEST_F(FileTest, ContentIsLookedUpInTheDirectoryThenInParentStatic) {
  const std::string work = (root_ / "work").string();
  fs::create_directories(work);

  // Only below ./static: not one of the two places.
  write("work/static/html/nav.html", "inner");
  EXPECT_EQ(tools::FileGetContentFrom(work, "html/nav.html"), "");

  // static lies beside work, not in it. The text is 13 bytes with a NUL in the middle, so a read
  // that stopped there would fail.
  write("static/html/nav.html", std::string("parent\0static", 13));
  EXPECT_EQ(tools::FileGetContentFrom(work, "html/nav.html"), std::string("parent\0static", 13));

  // Both places now hold the file, and the one in the directory itself wins.
  write("work/html/nav.html", "own");
  EXPECT_EQ(tools::FileGetContentFrom(work, "html/nav.html"), "own");
}

TEST_F(FileTest, DirectoriesAndMissingFilesGiveEmptyText) {
  const std::string work = (root_ / "work").string();
  fs::create_directories(root_ / "work" / "page");  // a directory in the first place is skipped
  write("static/page", "from static");
  EXPECT_EQ(tools::FileGetContentFrom(work, "page"), "from static");

  fs::create_directories(root_ / "static" / "dir");
  // A directory in the second place gives empty text as well, the same result as a missing file.
  EXPECT_EQ(tools::FileGetContentFrom(work, "dir"), "");
  EXPECT_EQ(tools::FileGetContentFrom(work, "absent.html"), "");
}

TEST_F(FileTest, ContentFollowsTheStartDirectoryNotTheCurrentOne) {
  // Has to come before the change of working directory below, as the start directory is taken from
  // here.
  tools::RecordStartDirectory();
  const fs::path start = tools::StartDirectory();
  // The process id keeps test processes running side by side from using the same file in the
  // shared start directory.
  const std::string name = "tarvo-start-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(start / name) << "at start";
  // A decoy of the same name, which would be read if the lookup followed the working directory.
  write(name, "elsewhere");

  const fs::path before = fs::current_path();
  fs::current_path(root_);
  std::string content = tools::FileGetContent(name);
  fs::current_path(before);
  fs::remove(start / name);

  EXPECT_EQ(content, "at start");
}

}  // namespace
