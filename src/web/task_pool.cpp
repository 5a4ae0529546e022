/*
 * Runs posted tasks on a fixed set of threads. Post queues a task and pops at most one idle thread
 * to wake; run takes tasks from the front or parks its thread on the idle stack. One mutex guards
 * the queue, stack, running count and stop flag. Stop must precede Join, because threads leave
 * their loop only once stopping_ is set.
 */
#include "web/task_pool.h"

#include <algorithm>
#include <exception>

#include "web/thread_name.h"

namespace web {

TaskPool::TaskPool(unsigned threads, std::size_t max_queued, OnFailure on_failure, const std::string& name)
    : max_queued_(max_queued), on_failure_(std::move(on_failure)) {
  // Asking for 0 threads still gives one. The sleepers all exist before the first thread starts.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  for (std::size_t i = 0; i < sleepers_.size(); ++i) {
    threads_.emplace_back([this, me = sleepers_[i].get(), label = name + "-" + std::to_string(i)] {
      NameThisThread(label);
      run(*me);
    });
  }
}

TaskPool::~TaskPool() {
  Stop();
  Join();
}

bool TaskPool::Post(Task task) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || (max_queued_ && queue_.size() >= max_queued_)) return false;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  // Waking after the unlock spares the woken thread an immediate wait for mu_.
  if (wake) wake->Wake();
  return true;
}

std::size_t TaskPool::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void TaskPool::Stop() {
  std::vector<Sleeper*> idle;
  // Declared outside the locked block, so dropped tasks are destroyed without holding mu_.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
    dropped.swap(queue_);
  }
  for (Sleeper* s : idle) s->Wake();
}

void TaskPool::Join() {
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task of this pool ends it: the thread finishes by itself
    } else {
      t.join();
    }
  }
}

void TaskPool::run(Sleeper& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      // Woken by Post, which took this thread off the stack, or by Stop.
      idle_.push_back(&me);
      lock.unlock();
      me.Sleep();
      lock.lock();
      // Another thread may have taken the task first, so the queue is checked again.
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      on_failure_(e.what());
    } catch (...) {
      on_failure_("");
    }
    task = Task();  // what it holds goes before the lock is taken again
    lock.lock();
    --running_;
  }
}

}  // namespace web
