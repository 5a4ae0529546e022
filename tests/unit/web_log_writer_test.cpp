#include "web/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A file that is read back whole.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/tarvo-log-writer-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads what a pipe holds until `want` bytes came.
std::string ReadPipe(int fd, std::size_t want) {
  std::string read;
  char buf[65536];
  while (read.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    read.append(buf, static_cast<std::size_t>(n));
  }
  return read;
}

// Lines from many threads: once Flush has returned, every line is in the
// file, whole, and each thread's lines are in the order it added them, also
// where a thread's lines alternate between two outputs on one file (the
// daemon's standard output and error).
TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInTheirOrderAcrossOutputs) {
  TempFile file;
  web::LogWriter writer(64 * 1024 * 1024);
  auto out = std::make_shared<web::FdOutput>(file.fd());
  auto err = std::make_shared<web::FdOutput>(file.fd());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lines of different lengths, some larger than a pipe's atomic write.
        std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                           std::string(static_cast<std::size_t>((i * 37) % 5000), 'x') + "\n";
        ASSERT_TRUE(writer.Add(i % 3 == 0 ? err : out, std::move(line)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.Flush());

  std::map<int, int> next;  // thread -> its next line number
  int total = 0;
  std::istringstream in(file.Read());
  for (std::string l; std::getline(in, l); ++total) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d n%d", &t, &n), 2) << l.substr(0, 40);
    const std::string rest = " " + std::string(static_cast<std::size_t>((n * 37) % 5000), 'x');
    ASSERT_EQ(l.substr(l.find(' ', l.find(' ') + 1)), rest) << "a line not whole: " << l.substr(0, 40);
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
    next[t] = n + 1;
  }
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(writer.Dropped(), 0u) << "nothing is lost while there is room";
}

// An output stuck on a full pipe: Add still returns at once, lines past the
// queue's capacity are dropped and counted, Flush gives up at its limit.
// Once the pipe is read, every line that was taken arrives in order, then
// the report of the dropped ones, then the lines added after room returned.
TEST(LogWriter, ABlockedOutputCostsCallersNothingAndDropsAreCountedAndReported) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  constexpr std::size_t kCapacity = 64 * 1024;
  web::LogWriter writer(kCapacity);
  auto pipe_out = std::make_shared<web::FdOutput>(pipe_fds[1]);
  TempFile report_file;
  writer.SetDropReport(std::make_shared<web::FdOutput>(report_file.fd()),
                       [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });

  // The first line fills the pipe: the writer stays inside its write.
  const std::string big(256 * 1024 - 1, 'y');
  ASSERT_TRUE(writer.Add(pipe_out, big + "\n"));
  std::string taken;  // lines the queue accepted, in order
  std::uint64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(100, 'z') + "\n";
    const std::string copy = line;
    if (writer.Add(pipe_out, std::move(line))) {
      taken += copy;
    } else {
      ++refused;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << "Add waited for the blocked output";
  EXPECT_GT(refused, 0u);
  EXPECT_LE(taken.size(), kCapacity) << "the queue grew past its capacity";
  EXPECT_EQ(writer.Dropped(), refused);
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(50)));
  EXPECT_EQ(report_file.Read(), "") << "no report while the queue is still full";

  std::string read = ReadPipe(pipe_fds[0], big.size() + 1 + taken.size());
  EXPECT_EQ(read, big + "\n" + taken);
  ASSERT_TRUE(writer.Add(pipe_out, "after\n"));
  EXPECT_EQ(ReadPipe(pipe_fds[0], 6), "after\n");
  EXPECT_TRUE(writer.Flush(std::chrono::seconds(2)));
  // Lines dropped before the writer took the first one out are reported
  // after it, the rest after the second round: together, all of them.
  std::uint64_t reported = 0;
  std::istringstream reports(report_file.Read());
  for (std::string l; std::getline(reports, l);) {
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "dropped %llu", &n), 1) << l;
    reported += n;
  }
  EXPECT_EQ(reported, refused);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
