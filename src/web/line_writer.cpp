/*
 * Threads append to one pending buffer under the mutex, and the first to find no write under way
 * drains it in writeOut, which releases the mutex around the system call. Flush and Replace wait
 * for the writing to end and the buffer to be empty; while a Replace waits, new Writes are held
 * back.
 */
#include "web/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace web {

namespace {

// A log that was busy for a while keeps no large buffer afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

void WriteFully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

int LineWriter::Locked::Replace(int fd) {
  // With no write under way this thread must drain the buffer itself, or nobody would end the wait
  // below.
  if (!writer_.writing_ && !writer_.pending_.empty()) writer_.writeOut(lock_);
  // Others who come meanwhile wait, so no second change starts.
  writer_.replacing_ = true;
  writer_.idle_.wait(lock_, [this] { return !writer_.writing_ && writer_.pending_.empty(); });
  writer_.replacing_ = false;
  writer_.idle_.notify_all();
  const int old = writer_.fd_;
  writer_.fd_ = fd;
  return old;
}

void LineWriter::Write(std::string_view lines) {
  if (lines.empty()) return;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !replacing_; });
  pending_.append(lines);
  if (!writing_) writeOut(lock);
}

void LineWriter::Write(const std::function<void(Locked&)>& compose) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !replacing_; });
  Locked locked(*this, lock);
  compose(locked);
  if (!writing_ && !pending_.empty()) writeOut(lock);
}

// Called with the lock held and no write under way.
void LineWriter::writeOut(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!pending_.empty()) {
    std::string batch;
    // Pending gets the emptied spare buffer in exchange for its lines, so steady logging reuses
    // capacity instead of allocating.
    batch.swap(spare_);
    batch.clear();
    batch.swap(pending_);
    const int fd = fd_;
    lock.unlock();
    // With a negative descriptor the lines are discarded, yet pending still empties and waiters go
    // on.
    if (fd >= 0) WriteFully(fd, batch);
    lock.lock();
    if (batch.capacity() <= kKeptCapacity) spare_.swap(batch);
  }
  writing_ = false;
  idle_.notify_all();
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return !writing_ && pending_.empty(); });
}

}  // namespace web
