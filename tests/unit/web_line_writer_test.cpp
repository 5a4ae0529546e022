#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/line_writer.h"

namespace {

// A file that is read back whole.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/tarvo-line-writer-XXXXXX";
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

// Lines from many threads: once every Write has returned, every line is in
// the file, whole, and each thread's lines are in the order it wrote them;
// a change of descriptor puts all earlier lines in the old file.
TEST(LineWriter, LinesFromManyThreadsArriveWholeInTheirOrderBeforeWriteReturns) {
  TempFile first, second;
  web::LineWriter writer(first.fd());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lines of different lengths, some larger than a pipe's atomic write.
        std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                           std::string(static_cast<std::size_t>((i * 37) % 5000), 'x') + "\n";
        if (t == 0 && i == kEach / 2) {
          writer.Write([&](web::LineWriter::Locked& out) {
            out.Replace(second.fd());
            out.Append(line);
          });
        } else {
          writer.Write(line);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<int, int> next;  // thread -> its next line number
  int total = 0;
  bool in_second = false;
  for (const TempFile* file : {&first, &second}) {
    std::istringstream in(file->Read());
    for (std::string l; std::getline(in, l); ++total) {
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "t%d n%d", &t, &n), 2) << l.substr(0, 40);
      const std::string rest = " " + std::string(static_cast<std::size_t>((n * 37) % 5000), 'x');
      ASSERT_EQ(l.substr(l.find(' ', l.find(' ') + 1)), rest) << "a line not whole: " << l.substr(0, 40);
      EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
      next[t] = n + 1;
      if (t == 0 && n == kEach / 2) in_second = file == &second;
      if (file == &first) EXPECT_FALSE(t == 0 && n >= kEach / 2) << "a line after the change in the old file";
    }
  }
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_TRUE(in_second) << "the line added with the change goes to the new file";
  EXPECT_TRUE(writer.Flush());
}

// A write stuck on a full pipe holds Flush only for its limit; once the pipe
// is read, everything arrives and Flush says so.
TEST(LineWriter, FlushGivesUpOnABlockedWriteAndSucceedsAfterIt) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  web::LineWriter writer(pipe_fds[1]);
  const std::string big(256 * 1024 - 1, 'y');
  std::atomic<bool> added{false};
  std::thread blocked([&] {
    writer.Write([&](web::LineWriter::Locked& out) {
      out.Append(big + "\n");
      added = true;  // the write starts before the lock is let go
    });
  });
  while (!added) std::this_thread::yield();

  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(50)));

  std::string read;
  char buf[65536];
  while (read.size() < big.size() + 1) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    read.append(buf, static_cast<std::size_t>(n));
  }
  blocked.join();
  EXPECT_TRUE(writer.Flush(std::chrono::milliseconds(50)));
  EXPECT_EQ(read, big + "\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
