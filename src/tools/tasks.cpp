/*
 * Hands tasks to a bounded pool of worker threads, directly from Go or through a timer thread for
 * GoAfter. The timer thread sleeps until the earliest entry of timers_ is due and then only queues
 * it, so a delay is a minimum and a full queue drops a delayed task as well. timer_mu_ guards
 * timers_.
 */
#include "tools/tasks.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "tools/plainlog.h"
#include "web/thread_name.h"
#include "web/task_pool.h"

namespace tools {
namespace {

// Enough for a burst of AI answers arriving at once (each stores and pushes).
constexpr unsigned kThreads = 32;
// Beyond this many waiting tasks new ones are dropped (and said so): a flood
// must not turn into unbounded memory.
constexpr std::size_t kMaxQueued = 100000;

using Clock = std::chrono::steady_clock;

class Pool {
 public:
  Pool()
      : tasks_(kThreads, kMaxQueued, [](const std::string& what) {
          LogPrintln(what.empty() ? "background task failed" : "background task failed: " + what);
        }, "bg") {
    // Started in the body, when the members that time() uses exist; detached, which relies on the
    // Pool never being destroyed.
    std::thread([this] {
      web::NameThisThread("bg-timer");
      time();
    }).detach();
  }

  void Push(std::function<void()> task) {
    if (!tasks_.Post(std::move(task))) {
      LogPrintln("background task queue full: task dropped");
    }
  }

  void PushAt(Clock::time_point when, std::function<void()> task) {
    std::lock_guard lock(timer_mu_);
    timers_.emplace(when, std::move(task));
    timer_cv_.notify_one();
  }

  // The two counts are taken one after the other, so a task just moving from timer to pool can be
  // missed.
  std::size_t Pending() {
    std::size_t n = tasks_.Pending();
    std::lock_guard lock(timer_mu_);
    return n + timers_.size();
  }

 private:
  void time() {
    std::unique_lock lock(timer_mu_);
    for (;;) {
      if (timers_.empty()) {
        timer_cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first) {
        timer_cv_.wait_until(lock, first->first);
        // An earlier task may have come in meanwhile, so the front is looked up again after the
        // wait.
        continue;
      }
      auto task = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      Push(std::move(task));
      lock.lock();
    }
  }

  web::TaskPool tasks_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
};

Pool& pool() {
  static Pool* p = new Pool;  // threads outlive static destruction
  return *p;
}

}  // namespace

void Go(std::function<void()> task) { pool().Push(std::move(task)); }

void GoAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  pool().PushAt(Clock::now() + delay, std::move(task));
}

std::size_t BackgroundPending() { return pool().Pending(); }

}  // namespace tools
