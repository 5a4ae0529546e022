/*
 * Checks the background pool through its effects: tasks report back through promises, and each
 * wait has a limit, so a stuck pool fails the test instead of hanging it.
 */
#include "tools/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

TEST(BackgroundTasks, DelayedTasksRunInDueOrderAndAFailingTaskKeepsThePoolAlive) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all_done;
  std::atomic<int> left{3};
  auto record = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      // The atomic count lets exactly one task fulfil the promise, after its own entry is in
      // `order`; a second set_value would throw.
      if (--left == 0) all_done.set_value();
    };
  };
  tools::Go([] { throw std::runtime_error("boom"); });
  const auto start = std::chrono::steady_clock::now();
  tools::GoAfter(300ms, record(3));
  tools::GoAfter(150ms, record(2));
  tools::Go(record(1));
  ASSERT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(BackgroundTasks, ManyWaitingTimersHoldNoThread) {
  // A thousand tasks waiting a second must not keep a quick task from running.
  for (int i = 0; i < 1000; ++i) tools::GoAfter(1000ms, [] {});
  std::promise<void> ran;
  tools::Go([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(500ms), std::future_status::ready);
}
