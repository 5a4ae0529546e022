// Log lines from many threads to their outputs through one bounded queue and
// one thread of the writer's own. A caller only adds its line to the queue,
// under a short lock, and never writes; so an output that blocks (a pipe that
// nobody reads, a slow disk) holds up no caller, only the writing thread and
// the lines behind it. While the queue holds its capacity in bytes, new lines
// are dropped and counted; once the thread has taken lines out again, it
// writes the count to the report output. Lines are written in the order in
// which they were added, across all outputs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace web {

// Where lines end up. Only the writing thread calls these.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Takes one line; `when` is the time the caller gave it (the daily file
  // picks its file by it).
  virtual void Add(std::string_view line, std::time_t when) = 0;
  // Writes what Add took; called before a line of another output is added
  // and whenever the queue is empty.
  virtual void Flush() = 0;
};

// Lines to a descriptor, all lines of one round in one write.
class FdOutput : public LogOutput {
 public:
  explicit FdOutput(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdOutput() override;
  void Add(std::string_view line, std::time_t) override { pending_.append(line); }
  void Flush() override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::string pending_;
};

class LogWriter {
 public:
  // Makes the report line for `dropped` lines.
  using DropReport = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::size_t kDefaultCapacity = 4 * 1024 * 1024;

  explicit LogWriter(std::size_t capacity_bytes = kDefaultCapacity);
  // Writes what is queued (waiting two seconds at most), then ends the
  // thread once it is out of the write it is in (an output blocked for good
  // holds this up; the process's writer is never destroyed).
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Lines of dropped lines' counts go to `output`, made by `report`.
  void SetDropReport(std::shared_ptr<LogOutput> output, DropReport report);

  // Queues `line` (whole lines, each ending in '\n') for `output`. False when
  // the queue is full and the line was dropped.
  bool Add(const std::shared_ptr<LogOutput>& output, std::string line, std::time_t when = 0);

  // Waits until no line is left to write, or `limit` passed (an output
  // blocked on a full pipe must not hold an exit for ever). True when
  // nothing is left. Returns at once on the writing thread.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Lines dropped since the start, for the metrics.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return capacity_.load(); }
  void SetCapacity(std::size_t bytes) { capacity_.store(bytes); }

  // A bounded wait for the queue to be written, for a fatal signal's
  // handler: no lock is taken, only counters read.
  void DrainForCrash(std::chrono::milliseconds limit) const;

  bool OnWriterThread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  struct Entry {
    std::shared_ptr<LogOutput> output;
    std::string line;
    std::time_t when;
  };

  void run();
  void writeBatch(std::deque<Entry>& batch);

  std::atomic<std::size_t> capacity_;
  std::mutex mu_;
  std::condition_variable work_;  // lines were added, or the end is asked for
  std::condition_variable done_;  // lines were written
  std::deque<Entry> queue_;       // guarded by mu_
  std::size_t queued_bytes_ = 0;  // guarded by mu_
  std::uint64_t unreported_ = 0;  // drops not yet reported; guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  bool sleeping_ = false;         // the writer waits for lines; guarded by mu_
  std::shared_ptr<LogOutput> report_output_;  // guarded by mu_
  DropReport report_;                         // guarded by mu_
  std::atomic<std::uint64_t> added_{0};    // lines accepted
  std::atomic<std::uint64_t> written_{0};  // lines written (or given to a failed output)
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

// Writes all of `bytes` to `fd`, again after a short write or an interruption;
// gives up on any other failure.
void WriteFully(int fd, std::string_view bytes);

}  // namespace web
