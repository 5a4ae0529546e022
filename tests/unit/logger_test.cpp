/*
 * Checks the logger through a real log file, and its helpers for time, caller and function name
 * through tables of cases. The fixture points the logger at a file in a temporary directory, the
 * test bodies log, and reading back flushes the queue first, so the assertions see finished lines.
 * The output is state of the whole process: the fixture moves it away after each of its tests, and
 * the case of a logger without Init gets a process of its own. The time zone is shared in the same
 * way, and the test that changes it puts it back.
 */
#include "library/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "web/log_lines.h"

namespace fs = std::filesystem;

namespace logtest {

// Named callers, so the function part of a line is known.
int EmitInfo() {
  // The logging call shares its line with __LINE__, so the returned number is the one the logger
  // has to report. Splitting the line would make the two differ.
  const int line = __LINE__; logger::Infof("hello {} {}", "world", 42);
  return line;
}
int EmitError() {
  // The operands cover each neighbourhood: 7 and 8 are both numbers and get a blank between them,
  // while the text x and 1.5 are joined as x1.5.
  const int line = __LINE__; logger::Error("code ", 7, 8, " at ", std::string("x"), 1.5);
  return line;
}
struct Widget {
  int Emit() const {
    // The fields are given as b, a and come out as a, b, because a JSON object of this library
    // sorts its keys. The line break in the value is escaped by the JSON form.
    const int line = __LINE__; logger::With({{"b", 1}, {"a", "x\n"}}).Warnf("fields");
    return line;
  }
};

}  // namespace logtest

namespace {

// The lines of the file once those queued so far are written.
std::vector<std::string> readLines(const fs::path& p) {
  // Entries are queued before they reach the file. Reading without this flush could miss the
  // latest ones, and the line counts in the tests would vary from run to run.
  web::FlushLogs();
  std::ifstream in(p);
  std::vector<std::string> lines;
  // Splitting at each line feed means that a raw line break inside an entry would show up as an
  // extra element, which the size checks then catch.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test logs to a file
    // that did not open.
    ASSERT_TRUE(logger::Init((root_ / "out.log").string()));
  }
  void TearDown() override {
    // Later tests of this process must not write into a removed directory.
    logger::Init("/dev/null");
  }
  std::vector<std::string> lines() { return readLines(root_ / "out.log"); }

  // Has to stay declared before root_, which is initialised from it; members are built in the
  // order of their declaration.
  testsupport::TempDir dir_{"logger"};
  const fs::path root_ = dir_.path();
};

// Date, time with exactly three digits of milliseconds, and a zone offset without a colon. It
// carries no anchors, so the tests can build it into longer patterns.
const char* const kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})";

TEST_F(LoggerTest, LineHasTimeLevelCallerFunctionAndMessage) {
  const int info_line = logtest::EmitInfo();
  const int error_line = logtest::EmitError();
  const int warn_line = logtest::Widget().Emit();
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);

  const std::string file = "unit/logger_test.cpp:";
  // The time stamp holds no blank, so cutting at the first one removes just the part that changes
  // with each run. The blank itself stays, hence the leading blank in the expected text.
  EXPECT_EQ(got[0].substr(got[0].find(' ')),
            " info " + file + std::to_string(info_line) + " logtest::EmitInfo hello world 42");
  // Operands: a blank only between two that are not texts.
  EXPECT_EQ(got[1].substr(got[1].find(' ')),
            " error " + file + std::to_string(error_line) + " logtest::EmitError code 7 8 at x1.5");
  EXPECT_EQ(got[2].substr(got[2].find(' ')),
            " warn " + file + std::to_string(warn_line) + " logtest::Widget::Emit fields {\"a\":\"x\\n\",\"b\":1}");
  for (const std::string& l : got) {
    EXPECT_TRUE(std::regex_search(l, std::regex(std::string("^") + kTime + " "))) << l;
  }
}

TEST_F(LoggerTest, EveryLevelIsWrittenOnce) {
  logger::Debugf("d");
  logger::Infof("i");
  logger::Warnf("w{}", 1);
  logger::Errorf("e{}", "!");
  logger::With(nlohmann::json::object()).Debugf("empty fields");
  const auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  // Group 1 is the level and group 2 the message. The function name is matched by \S+, so a name
  // with a blank in it would push its tail into the message and fail the comparison.
  const std::regex form(std::string("^") + kTime + R"( (\w+) unit/logger_test.cpp:\d+ \S+ (.*)$)");
  const char* const want[][2] = {{"debug", "d"}, {"info", "i"}, {"warn", "w1"}, {"error", "e!"}, {"debug", "empty fields {}"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, form)) << got[i];
    EXPECT_EQ(m[1], want[i][0]);
    EXPECT_EQ(m[2], want[i][1]);
  }
}

TEST_F(LoggerTest, LineBreaksInAMessageStayInsideItsLine) {
  // The text after the line break has the form of an entry of its own. Written raw it would count
  // as a second line; instead \r and \n each become a backslash and a letter.
  logger::Errorf("upstream said: {}", "bad\r\n2025-05-01T00:00:00.000+0000 info x/y.cpp:1 forged entry");
  logger::Error("first\n", "second");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" upstream said: bad\\r\\n2025-05-01T00:00:00.000+0000 info x/y.cpp:1 forged entry"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(" first\\nsecond"), std::string::npos) << got[1];
}

TEST_F(LoggerTest, RuntimeFormatErrorStillWritesTheEntry) {
  // fmt::runtime puts off the check of the format string, so two placeholders with one argument
  // fail while the entry is being made. The entry then carries the format string itself.
  logger::Infof(fmt::runtime("{} and {}"), 1);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("{} and {}"), std::string::npos) << got[0];
}

TEST_F(LoggerTest, InitToAnUnopenablePathKeepsTheOutput) {
  // The directory "missing" does not exist, so the file cannot be created there. The entry logged
  // next must still arrive in out.log, which the fixture opened.
  EXPECT_FALSE(logger::Init((root_ / "missing" / "x.log").string()));
  logger::Infof("still here");
  EXPECT_EQ(lines().size(), 1u);
}

TEST(LoggerBeforeInit, WritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where Init has not run
  // The child sends its standard output to a temporary file and reports through its exit code: 2
  // if the setup failed, 1 if something was written, 0 if the file stayed empty. _Exit does not
  // flush stdio, so the child flushes before it measures the file.
  EXPECT_EXIT(
      {
        std::string path = (fs::temp_directory_path() / "tarvo-logger-before-XXXXXX").string();
        const int fd = ::mkstemp(path.data());
        std::fflush(stdout);  // what the test runner printed so far is not ours
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(2);
        logger::Infof("not {}", "written");
        logger::Error("not written");
        logger::With({{"a", 1}}).Errorf("not written");
        std::fflush(stdout);
        const bool empty = fs::file_size(path) == 0;
        fs::remove(path);
        std::_Exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggerFormatTime, MillisecondsAndZoneOffset) {
  const char* tz = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
  const std::string old = tz ? tz : "";
  struct Case {
    const char* zone;
    std::int64_t ms;
    const char* text;
  };
  // In this form of TZ the sign is reversed: CST-8 lies eight hours east of UTC and prints as
  // +0800, EST5 lies west and prints as -0500. The rows also pin the padding, as 7 ms must print
  // as 007.
  const Case cases[] = {
      {"CST-8", 1746079387250, "2025-05-01T14:03:07.250+0800"},
      {"CST-8", 1746079387000, "2025-05-01T14:03:07.000+0800"},
      {"EST5", 1746079387999, "2025-05-01T01:03:07.999-0500"},
      {"IST-5:30", 1746079387007, "2025-05-01T11:33:07.007+0530"},
      {"UTC0", 0, "1970-01-01T00:00:00.000+0000"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(logger::FormatTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms))), c.text)
        << c.zone;
  }
  // A variable that was not set is removed again rather than set to an empty text, since the two
  // can mean different zones. The last tzset makes the C library take up the restored value.
  if (tz) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LoggerCaller, LastDirectoryFileAndLine) {
  const std::source_location here = std::source_location::current();
  // here.line() is the line on which current() was called, so the expected number follows when
  // code above it is added or removed.
  EXPECT_EQ(logger::CallerOf(here), "unit/logger_test.cpp:" + std::to_string(here.line()));
}

// A template, because the compiler adds a "[with T = ...]" part to its signature, which has to be
// dropped.
template <class T>
std::string nameInTemplate(T) {
  return std::source_location::current().function_name();
}

TEST(LoggerFunctionName, ReducesSignaturesToQualifiedNames) {
  struct Case {
    // Owns its text, since the last two rows get theirs from calls that return temporary strings.
    std::string signature;
    const char* name;
  };
  // A lambda's signature contains that of the function around it. The inner parameter list has to
  // go, while the one in <lambda()> stays.
  const auto lambda = [] { return std::string(std::source_location::current().function_name()); };
  // A blank ends the return type only outside brackets and operator names: in the std::map row
  // those between the angle brackets do not count, and "operator int" keeps its own. operatorCount
  // merely begins like an operator and is an ordinary name.
  const Case cases[] = {
      {"int main()", "main"},
      {"void controller::Foo(web::Context&)", "controller::Foo"},
      {"controller::Foo(web::Context&)::<lambda(int)>", "controller::Foo::<lambda(int)>"},
      {"std::vector<T> controller::Bar(T) [with T = std::__cxx11::basic_string<char>]", "controller::Bar"},
      {"std::map<std::string, std::vector<int> > ns::f(const std::map<int, int>&)", "ns::f"},
      {"controller::X::X()", "controller::X::X"},
      {"bool controller::X::operator()(int) const", "controller::X::operator()"},
      {"controller::X::operator int() const", "controller::X::operator int"},
      {"controller::X& controller::X::operator=(const controller::X&)", "controller::X::operator="},
      {"bool controller::X::operator<(const controller::X&) const", "controller::X::operator<"},
      {"bool operator<<(std::ostream&, const T&) [with T = int]", "operator<<"},
      {"T* ns::Ptr<T>::operator->() const [with T = int]", "ns::Ptr<T>::operator->"},
      {"void controller::X::m(U) && [with U = double]", "controller::X::m"},
      {"static void controller::X::s()", "controller::X::s"},
      {"void controller::{anonymous}::anon()", "controller::{anonymous}::anon"},
      {"void controller::Local()::L::f()", "controller::Local::L::f"},
      {"controller::C<int>::m()::<lambda()>", "controller::C<int>::m::<lambda()>"},
      {"unsigned int ns::operatorCount()", "ns::operatorCount"},
      {"void ns::f() noexcept", "ns::f"},
      // what cannot be taken apart comes back unchanged
      {"void (* ns::handler())(int)", "void (* ns::handler())(int)"},
      {"", ""},
      {"broken(", "broken("},
      // and what this compiler makes for real code
      {nameInTemplate(1), "{anonymous}::nameInTemplate"},
      {lambda(), "{anonymous}::LoggerFunctionName_ReducesSignaturesToQualifiedNames_Test::TestBody::<lambda()>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logger::QualifiedFunctionName(c.signature), c.name) << c.signature;
  }
}

}  // namespace
