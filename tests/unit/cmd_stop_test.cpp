/*
 * Checks how a process is recognised as this program's server before it is stopped: by its
 * arguments, its executable file and its working directory. The process checks run against real
 * children, which Child ends and reaps when a test leaves its scope.
 */
#include "cmd/stop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::string_view_literals;

TEST(StopTest, CommandLineMustNameTheServerCommand) {
  struct Case {
    std::string_view cmdline;
    bool server;
  };
  // The arguments are separated by NUL bytes, and the sv suffix keeps the full length where a
  // plain C string would end at the first one. The command must be a whole argument after the
  // program name, so "tarvo server" inside one argument does not count.
  const Case cases[] = {
      {"tarvo\0server\0"sv, true},
      {"/opt/tarvo\0server\0-p\08082\0"sv, true},
      {"./tarvo\0server\0-d\0"sv, true},
      {"tarvo\0-d\0server\0"sv, true},
      {"tarvo\0server"sv, true},
      {"tarvo\0stop\0"sv, false},
      {"tarvo\0install\0"sv, false},
      {"server\0"sv, false},  // the program name alone does not count
      {"tarvo\0servers\0"sv, false},
      {"bash\0-c\0tarvo server\0"sv, false},
      {""sv, false},
  };
  for (const Case& c : cases) {
    std::string shown(c.cmdline);
    for (char& ch : shown) {
      if (ch == '\0') ch = ' ';
    }
    EXPECT_EQ(cmd::NamesServerCommand(c.cmdline), c.server) << shown;
  }
}

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    // An id of zero or below is left alone, because kill would take it as a process group or, for
    // -1, as every process it may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(StopTest, SameExecutableComparesTheRunningFile) {
  EXPECT_TRUE(cmd::SameExecutable(::getpid()));

  pid_t forked = ::fork();
  if (forked == 0) {
    ::pause();
    ::_exit(0);
  }
  Child copy(forked);
  EXPECT_TRUE(cmd::SameExecutable(copy.pid()));

  pid_t sleeper = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  Child other(sleeper);
  EXPECT_FALSE(cmd::SameExecutable(other.pid()));
  EXPECT_FALSE(cmd::IsServerProcess(other.pid()));
}

TEST(StopTest, NoServerWithoutTheCommandOrTheProcess) {
  EXPECT_FALSE(cmd::IsServerProcess(::getpid()));  // same file, but no `server` argument

  // The child is reaped before the checks, so its id no longer belongs to even a zombie.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(cmd::SameExecutable(gone));
  EXPECT_FALSE(cmd::IsServerProcess(gone));
  EXPECT_FALSE(cmd::IsServerProcess(0));
  EXPECT_FALSE(cmd::IsServerProcess(-1));
}

// A child that works in `dir` (or stays where it is when null) until killed.
pid_t childIn(const char* dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dir != nullptr && ::chdir(dir) != 0) ::_exit(1);
    char byte = 1;
    // The byte is sent after the directory change, so the caller cannot look at the child too
    // early.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  if (pid > 0 && ::read(ready[0], &byte, 1) != 1) byte = 0;
  ::close(ready[0]);
  ::close(ready[1]);
  return byte == 1 ? pid : -1;
}

TEST(StopTest, OnlyProcessesOfThisWorkingDirectoryCount) {
  EXPECT_TRUE(cmd::SameWorkingDirectory(::getpid()));
  Child here(childIn(nullptr));
  ASSERT_GT(here.pid(), 0);
  EXPECT_TRUE(cmd::SameWorkingDirectory(here.pid()));
  Child elsewhere(childIn("/"));
  ASSERT_GT(elsewhere.pid(), 0);
  EXPECT_FALSE(cmd::SameWorkingDirectory(elsewhere.pid()));
  EXPECT_FALSE(cmd::SameWorkingDirectory(0));
}

}  // namespace
