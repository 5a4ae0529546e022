#include "web/log_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "web/thread_name.h"

namespace web {

namespace {

// What a queued line costs besides its text, so that a flood of short lines
// is bounded too.
constexpr std::size_t kEntryCost = 64;
// How long the writer, woken by a line, waits for more before it writes.
constexpr auto kGather = std::chrono::milliseconds(1);
// An output that was busy for a while keeps no large buffer afterwards.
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

FdOutput::~FdOutput() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdOutput::Flush() {
  if (pending_.empty()) return;
  if (fd_ >= 0) WriteFully(fd_, pending_);
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
}

LogWriter::LogWriter(std::size_t capacity_bytes) : capacity_(capacity_bytes) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  Flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void LogWriter::SetDropReport(std::shared_ptr<LogOutput> output, DropReport report) {
  std::lock_guard lock(mu_);
  report_output_ = std::move(output);
  report_ = std::move(report);
}

bool LogWriter::Add(const std::shared_ptr<LogOutput>& output, std::string line, std::time_t when) {
  if (line.empty() || !output) return true;
  const std::size_t cost = line.size() + kEntryCost;
  {
    std::lock_guard lock(mu_);
    // A line longer than the whole queue still goes in when nothing waits.
    if (!queue_.empty() && queued_bytes_ + cost > capacity_.load(std::memory_order_relaxed)) {
      ++unreported_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(Entry{output, std::move(line), when});
    queued_bytes_ += cost;
    added_.fetch_add(1, std::memory_order_release);
    // A writer that is busy takes this line with the rest: no wake-up.
    if (!sleeping_) return true;
  }
  work_.notify_one();
  return true;
}

bool LogWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (OnWriterThread()) return queue_.empty();
  // Until nothing is left, lines that the writing itself adds (an output's
  // own failure report) included.
  return done_.wait_for(lock, limit, [&] { return written_.load() >= added_.load(); });
}

void LogWriter::DrainForCrash(std::chrono::milliseconds limit) const {
  if (OnWriterThread()) return;
  const timespec pause{0, 10'000'000};
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
    if (written_.load() >= added_.load()) return;
    ::nanosleep(&pause, nullptr);
  }
}

void LogWriter::run() {
  thread_id_.store(std::this_thread::get_id());
  NameThisThread("log-writer");
  // A stop signal goes to another thread, whose handler can wait for this one.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      sleeping_ = true;
      work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      sleeping_ = false;
      // Woken by one line: the lines of the next moment come along in the
      // same round, and callers meanwhile find the writer awake and wake
      // nobody, so a busy log costs a wake-up a millisecond, not one a line.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    if (queue_.empty()) return;
    std::deque<Entry> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const std::uint64_t dropped = std::exchange(unreported_, 0);
    std::shared_ptr<LogOutput> report_output = report_output_;
    DropReport report = report_;
    lock.unlock();

    writeBatch(batch);
    // The lost lines came after those of the batch, which filled the queue.
    if (dropped > 0 && report_output && report) {
      try {
        report_output->Add(report(dropped), std::time(nullptr));
        report_output->Flush();
      } catch (...) {
      }
    }
    const std::uint64_t n = batch.size();
    batch.clear();  // the outputs' last references may go here, outside the lock

    lock.lock();
    written_.fetch_add(n, std::memory_order_release);
    done_.notify_all();
  }
}

void LogWriter::writeBatch(std::deque<Entry>& batch) {
  // A line of another output first writes what the current one took, so
  // lines keep their order also where two outputs share a file.
  LogOutput* current = nullptr;
  try {
    for (Entry& e : batch) {
      if (e.output.get() != current) {
        if (current != nullptr) current->Flush();
        current = e.output.get();
      }
      current->Add(e.line, e.when);
    }
    if (current != nullptr) current->Flush();
  } catch (...) {
    // An output that fails loses its lines, never the writer.
  }
}

}  // namespace web
