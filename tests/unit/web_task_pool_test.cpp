#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/task_pool.h"

namespace {

using namespace std::chrono_literals;

// Many posting threads, few pool threads: every task runs exactly once,
// including those that own move-only state.
TEST(TaskPool, EveryTaskPostedFromManyThreadsRunsOnce) {
  constexpr int kPosters = 16, kEach = 5000;
  std::atomic<long> sum{0};
  {
    web::TaskPool pool(4, 0, [](const std::string&) {});
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          auto value = std::make_unique<int>(p * kEach + i);
          ASSERT_TRUE(pool.Post([&sum, value = std::move(value)] { sum += *value; }));
        }
      });
    }
    for (auto& t : posters) t.join();
    while (pool.Pending() > 0) std::this_thread::sleep_for(1ms);
  }
  const long n = static_cast<long>(kPosters) * kEach;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(TaskPool, AThrowingTaskLeavesItsThreadServing) {
  std::vector<std::string> failures;  // written by the pool's one thread, read after it ran on
  web::TaskPool pool(1, 0, [&](const std::string& what) { failures.push_back(what); });
  std::promise<void> after;
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Post([] { throw 7; }));
  ASSERT_TRUE(pool.Post([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(failures, (std::vector<std::string>{"boom", ""})) << "each failure is told, with its text if it has one";
}

// A full queue refuses (the caller learns it); a stopped pool drops what
// waits and refuses what comes.
TEST(TaskPool, FullQueueAndStoppedPoolRefuse) {
  web::TaskPool pool(1, 2, [](const std::string&) {});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Post([&, gate] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_FALSE(pool.Post([&] { ++ran; })) << "two may wait, the third is refused";
  EXPECT_EQ(pool.Pending(), 3u);
  pool.Stop();
  release.set_value();
  pool.Join();
  EXPECT_EQ(ran.load(), 0) << "queued tasks of a stopped pool do not run";
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
}


// Operators tell the pools apart by their threads' names (top -H, ps -L).
TEST(TaskPool, ThreadsCarryThePoolsName) {
  web::TaskPool pool(2, 0, [](const std::string&) {}, "worker");
  std::promise<std::string> seen;
  auto name = seen.get_future();
  ASSERT_TRUE(pool.Post([&seen] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
  }));
  std::string got = name.get();
  EXPECT_TRUE(got == "worker-0" || got == "worker-1") << got;
}

}  // namespace
