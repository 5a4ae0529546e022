// Whole lines to one descriptor from many threads, without a thread waiting
// on another's system call. A writer appends its lines under a short lock;
// if no write is under way it becomes the one that writes, and writes what
// it added and whatever others add meanwhile until nothing is left. A busy
// log so costs one write for many lines; lines stay whole and keep the order
// in which they were added, and every line is written before the thread that
// writes it (its own or another) returns from Write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace web {

class LineWriter {
 public:
  // What `compose` of Write sees, under the writer's lock.
  class Locked {
   public:
    int Fd() const { return writer_.fd_; }
    // Waits until every line added before is written, then writes to `fd`
    // from now on. Returns the previous descriptor (for the caller to close).
    int Replace(int fd);
    void Append(std::string_view text) { writer_.pending_.append(text); }

   private:
    friend class LineWriter;
    Locked(LineWriter& writer, std::unique_lock<std::mutex>& lock) : writer_(writer), lock_(lock) {}
    LineWriter& writer_;
    std::unique_lock<std::mutex>& lock_;
  };

  explicit LineWriter(int fd = -1) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Adds `lines` (whole lines, each ending in '\n').
  void Write(std::string_view lines);
  // Adds what `compose` appends under the lock, where it may also change
  // the descriptor; for lines whose text depends on state the lock guards.
  void Write(const std::function<void(Locked&)>& compose);

  // Waits until every line added so far is written, or `limit` passed
  // (a write blocked on a full pipe must not hold an exit for ever).
  // True when nothing is left.
  bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  void writeOut(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable idle_;
  int fd_;
  std::string pending_;
  std::string spare_;     // the buffer of the last write, kept for its capacity
  bool writing_ = false;  // a thread is writing; it writes what is pending too
  bool replacing_ = false;  // a Replace waits for the writing to end
};

// Writes all of `bytes` to `fd`, again after a short write or an interruption;
// gives up on any other failure.
void WriteFully(int fd, std::string_view bytes);

}  // namespace web
