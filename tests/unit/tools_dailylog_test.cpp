/*
 * Runs the daily logger in a temporary directory with a clock moved by hand and a fixed time zone,
 * then compares the files with exact text. Entries are queued before they are written, so the
 * tests read files through readFile, which flushes first. The cases cover the form of an entry,
 * the change of file at midnight, creation and failure of the directory, rollover by size, and
 * many threads logging at once.
 */
#include "tools/dailylog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "support/temp_dir.h"
#include "web/log_lines.h"

namespace fs = std::filesystem;

namespace {

// 2025-05-01 23:59:58 in a zone eight hours ahead of UTC.
constexpr std::time_t kBeforeMidnight = 1746115198;

// What the file holds once the entries queued so far are written.
std::string readFile(const fs::path& p) {
  web::FlushLogs();
  return testsupport::TempDir::Read(p);
}


// Fixes the local time zone for each test and puts the old one back after it, since both file
// names and entry times follow local time.
class DailyLogTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours ahead of it. tzset makes
  // the C library take up the changed variable.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied because setenv may invalidate the pointer getenv gave. Whether TZ was set at all is
    // kept apart, so that an unset variable is unset again and not left empty.
    if (had_tz_) old_tz_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A clock the test moves by hand.
  tools::DailyLogger::Clock clock() {
    // Reads now_ through this, so a logger holding the clock must not outlive the fixture.
    return [this] { return now_.load(); };
  }

  testsupport::TempDir dir_{"dailylog"};
  // Initialised from dir_, so it has to be declared after it.
  const fs::path root_ = dir_.path();
  // Atomic because one test moves the clock from a thread while others are logging.
  std::atomic<std::time_t> now_{kBeforeMidnight};
  bool had_tz_ = false;
  std::string old_tz_;
};

// Plain ASCII words stand bare after msg=, while a space, a control character or non-ASCII text
// brings quotes and escapes. An empty message leaves out the msg field altogether.
TEST_F(DailyLogTest, EntryForm) {
  struct Case {
    tools::LogLevel level;
    std::string message;
    std::string rest;  // what follows the time
  };
  // Messages with a NUL need an explicit length, or the string would end there. The literal with
  // \x01 is split before the b, because b is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {tools::LogLevel::Info, "ready", " level=info msg=ready"},
      {tools::LogLevel::Debug, "a-b.c_d/e@f^g+h", " level=debug msg=a-b.c_d/e@f^g+h"},
      {tools::LogLevel::Warning, "x", " level=warning msg=x"},
      {tools::LogLevel::Error, "x", " level=error msg=x"},
      {tools::LogLevel::Info, "", " level=info"},
      {tools::LogLevel::Info, "two words", " level=info msg=\"two words\""},
      {tools::LogLevel::Info, "| 200 |   1.2ms |", " level=info msg=\"| 200 |   1.2ms |\""},
      {tools::LogLevel::Info, "line1\nline2\r\tend", " level=info msg=\"line1\\nline2\\r\\tend\""},
      {tools::LogLevel::Info, "say \"hi\" C:\\dir", " level=info msg=\"say \\\"hi\\\" C:\\\\dir\""},
      {tools::LogLevel::Info, std::string("a\x01" "b\x1f\x7f", 5), " level=info msg=\"a\\x01b\\x1f\\x7f\""},
      {tools::LogLevel::Info, std::string("nul\0end", 7), " level=info msg=\"nul\\x00end\""},
      {tools::LogLevel::Info, "客服上线", " level=info msg=\"客服上线\""},
      {tools::LogLevel::Info, "caf\u00e9=ok", " level=info msg=\"caf\u00e9=ok\""},
      // bytes that are not UTF-8 and C1 controls cannot be written as they are
      {tools::LogLevel::Info, "bad\xff\xc3", " level=info msg=\"bad\\xff\\xc3\""},
      {tools::LogLevel::Info, "\xc2\x85", " level=info msg=\"\\u0085\""},
      {tools::LogLevel::Info, "\xed\xa0\x80", " level=info msg=\"\\xed\\xa0\\x80\""},
      {tools::LogLevel::Info, "\xf0\x9f\x98\x80", " level=info msg=\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::FormatDailyLogEntry(kBeforeMidnight, c.level, c.message),
              "time=\"2025-05-01 23:59:58\"" + c.rest + "\n")
        << c.message;
  }
}

TEST_F(DailyLogTest, SwitchesFileAtLocalMidnight) {
  tools::DailyLogger log(root_.string(), clock());
  log.Info("before");
  now_ = kBeforeMidnight + 1;
  log.Infof("still {}", "before");
  now_ = kBeforeMidnight + 2;  // 2025-05-02 00:00:00 local, still 16:00 of May 1 in UTC
  log.Info("after");
  log.Infof("n={}", 2);

  // Both files are compared whole, so an entry in the wrong file fails the test even if it is also
  // in the right one.
  EXPECT_EQ(readFile(root_ / "2025-05-01.log"),
            "time=\"2025-05-01 23:59:58\" level=info msg=before\n"
            "time=\"2025-05-01 23:59:59\" level=info msg=\"still before\"\n");
  EXPECT_EQ(readFile(root_ / "2025-05-02.log"),
            "time=\"2025-05-02 00:00:00\" level=info msg=after\n"
            "time=\"2025-05-02 00:00:00\" level=info msg=\"n=2\"\n");
  EXPECT_FALSE(fs::exists(root_ / "2025-05-03.log"));
}

TEST_F(DailyLogTest, CreatesDirectoryAndFileWithOpenModesAndAppends) {
  // The process mask would take bits off the modes checked below, so it is cleared while the
  // logger lives. The old mask comes back only after the inner scope has destroyed the logger.
  const mode_t old_mask = ::umask(0);
  {
    tools::DailyLogger log((root_ / "deep" / "logs").string(), clock());
    log.Info("one");
  }
  ::umask(old_mask);
  const fs::path file = root_ / "deep" / "logs" / "2025-05-01.log";
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "deep" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // A later process appends to the same day's file.
  tools::DailyLogger again((root_ / "deep" / "logs").string(), clock());
  again.Info("two");
  EXPECT_EQ(readFile(file),
            "time=\"2025-05-01 23:59:58\" level=info msg=one\n"
            "time=\"2025-05-01 23:59:58\" level=info msg=two\n");
}

TEST_F(DailyLogTest, UnopenableFileIsReportedOncePerAttemptAndEntriesDropped) {
  // A regular file where the directory should be: no directory can be made.
  const fs::path blocked = root_ / "logs";
  std::ofstream(blocked) << "not a directory";
  tools::DailyLogger log(blocked.string(), clock());

  testsupport::CaptureStderr();
  log.Info("lost 1");
  log.Info("lost 2");  // same second: no new attempt, no new report
  std::string err = testsupport::CapturedStderr();
  EXPECT_NE(err.find(blocked.string()), std::string::npos) << err;
  // Each report ends in one newline, so counting newlines counts reports.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  testsupport::CaptureStderr();
  // One second later a new attempt is allowed; the path is still blocked, so exactly one more
  // report is due.
  now_ = kBeforeMidnight + 1;
  log.Info("lost 3");
  err = testsupport::CapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  fs::remove(blocked);
  testsupport::CaptureStderr();
  log.Info("lost 4");  // the failed attempt of this second stands
  // Allows the next attempt and also crosses midnight, which is why the kept entry is in the file
  // of May 2. With the blocking file gone, the logger can make the directory itself.
  now_ = kBeforeMidnight + 2;
  log.Info("kept");
  err = testsupport::CapturedStderr();
  // Empty output shows two things: "lost 4" was dropped without a second report, and the attempt
  // for "kept" succeeded.
  EXPECT_EQ(err, "");
  EXPECT_EQ(readFile(blocked / "2025-05-02.log"), "time=\"2025-05-02 00:00:00\" level=info msg=kept\n");
}

TEST_F(DailyLogTest, DefaultDirectoryIsLogsBelowTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // An empty directory name is resolved against the working directory, so the test moves into its
  // own directory first. The working directory belongs to the whole process and is put back once
  // the logger is gone.
  fs::current_path(root_);
  {
    tools::DailyLogger log({}, clock());
    log.Info("here");
  }
  fs::current_path(old);
  EXPECT_EQ(readFile(root_ / "logs" / "2025-05-01.log"), "time=\"2025-05-01 23:59:58\" level=info msg=here\n");
}

// A day's file that would grow past the size moves to .1 (older ones up,
// `keep` of them kept) before the entry that would pass it; no entry is
// split or lost, and a new day starts a file of its own.
TEST_F(DailyLogTest, RollsOverBySizeKeepingTheConfiguredNumberOfFiles) {
  tools::DailyLogger log(root_.string(), clock());
  const std::string entry = "time=\"2025-05-01 23:59:58\" level=info msg=\"entry n \"\n";  // 52 bytes with n one digit
  // Ties the handwritten line to the real format, so that the limit below is exactly two entries.
  // The loop uses one-digit numbers to keep all entries this size.
  ASSERT_EQ(tools::FormatDailyLogEntry(kBeforeMidnight, tools::LogLevel::Info, "entry n ").size(), entry.size());
  log.SetRollover(2 * entry.size(), 2);  // two entries a file
  // Filling a file exactly to the limit does not move it; the next entry does. Entries 2, 4 and 6
  // each cause a move, giving the groups 0-1, 2-3, 4-5 and 6, and the third move pushes 0-1 out.
  for (int i = 0; i < 7; ++i) log.Info("entry " + std::to_string(i) + " ");
  const auto line = [](int i) {
    return "time=\"2025-05-01 23:59:58\" level=info msg=\"entry " + std::to_string(i) + " \"\n";
  };
  EXPECT_EQ(readFile(root_ / "2025-05-01.log"), line(6));
  EXPECT_EQ(readFile(root_ / "2025-05-01.log.1"), line(4) + line(5));
  EXPECT_EQ(readFile(root_ / "2025-05-01.log.2"), line(2) + line(3));
  EXPECT_FALSE(fs::exists(root_ / "2025-05-01.log.3")) << "entries 0 and 1 are past the two kept files";

  now_ = kBeforeMidnight + 2;
  log.Info("next day");
  EXPECT_EQ(readFile(root_ / "2025-05-02.log"), "time=\"2025-05-02 00:00:00\" level=info msg=\"next day\"\n");
  EXPECT_FALSE(fs::exists(root_ / "2025-05-02.log.1"));

  // A file that is already large when opened (an earlier run's) moves aside
  // before the first entry.
  tools::DailyLogger again(root_.string(), clock());
  // 20 bytes is less than a single entry, so the existing file has to move aside. The new entry is
  // over the limit too, yet is written whole to the fresh file.
  again.SetRollover(20, 2);
  again.Info("later");
  EXPECT_EQ(readFile(root_ / "2025-05-02.log"), "time=\"2025-05-02 00:00:00\" level=info msg=later\n");
  EXPECT_EQ(readFile(root_ / "2025-05-02.log.1"), "time=\"2025-05-02 00:00:00\" level=info msg=\"next day\"\n");
}

TEST_F(DailyLogTest, ConcurrentEntriesStayWholeLinesAcrossTheSwitch) {
  tools::DailyLogger log(root_.string(), clock());
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the logger and the
    // clock are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // One thread moves the clock past midnight halfway through its own entries, so the switch
        // can fall among the other threads' logging.
        if (t == 0 && i == kEach / 2) now_ = kBeforeMidnight + 2;
        log.Infof("thread {} entry {} {}", t, i, std::string(200, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();

  // Matches a whole line including all 200 x characters, so an entry cut short or mixed with
  // another fails.
  const std::regex line(R"(time="2025-05-0[12] \d\d:\d\d:\d\d" level=info msg="thread \d entry \d+ x{200}")");
  int total = 0;
  for (const char* name : {"2025-05-01.log", "2025-05-02.log"}) {
    std::istringstream in(readFile(root_ / name));
    for (std::string l; std::getline(in, l); ++total) {
      ASSERT_TRUE(std::regex_match(l, line)) << name << ": " << l;
      // The day starts at index 14 of a line, after time=" (6 characters) and 2025-05- (8), and at
      // index 8 of the file name.
      EXPECT_EQ(l.substr(14, 2), std::string(name).substr(8, 2)) << "entry in the file of another date: " << l;
    }
  }
  // 8 threads of 300 entries make 2400 lines over both files; a lost entry would lower the count.
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
