// A fixed set of threads that run queued tasks, for work that may block.
//
// A pool that parks its idle threads on one condition variable makes every
// hand-over contend for that variable's internal lock; with many threads and
// thousands of tasks a second from many threads, callers (I/O threads among
// them) were seen waiting there. Here each idle thread sleeps on a semaphore
// of its own, taken from a stack of idle threads, and the shared lock only
// guards two containers: a hand-over is one push and at most one wake-up.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/wakeup.h"

namespace web {

class TaskPool {
 public:
  // Move-only callable (what a handler that owns a request needs).
  class Task {
   public:
    Task() = default;
    template <class F>
    Task(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit
    void operator()() { impl_->Run(); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void Run() = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F&& f) : fn(std::move(f)) {}
      explicit Model(const F& f) : fn(f) {}
      void Run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Concept> impl_;
  };

  // Told of a task that threw: the exception's text, or "" when it was not
  // a std::exception. The thread goes on serving.
  using OnFailure = std::function<void(const std::string& what)>;

  // `max_queued` tasks may wait (0: no limit).
  TaskPool(unsigned threads, std::size_t max_queued, OnFailure on_failure, const std::string& name = "pool");
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (and the task is dropped) when the queue is full or the pool stopped.
  bool Post(Task task);
  // Tasks waiting plus running.
  std::size_t Pending();
  // Threads finish the task they run; queued tasks are dropped.
  void Stop();
  void Join();

 private:
  using Sleeper = Wakeup;  // an idle thread's own
  void run(Sleeper& me);

  const std::size_t max_queued_;
  const OnFailure on_failure_;
  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Sleeper*> idle_;  // the most recently idle last
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace web
