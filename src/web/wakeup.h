// One thread sleeps until another wakes it: a binary semaphore that sleeps at
// once. libstdc++'s std::binary_semaphore spins with sched_yield first, which
// on a busy machine cost a tenth of a worker's time per request.
#pragma once

#include <condition_variable>
#include <mutex>

namespace web {

class Wakeup {
 public:
  // Notifies under the lock: the sleeper may end the object as soon as it
  // returns, and it cannot return before the lock is let go.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Returns once woken, and takes the wake-up.
  void Sleep() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace web
