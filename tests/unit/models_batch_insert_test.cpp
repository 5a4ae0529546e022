#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/batch_insert.h"

namespace {

using namespace std::chrono_literals;

// A table of one text column behind a fake database: statements are
// recorded; a row "bad" makes its statement refused, "lost" makes the
// outcome unknown, "throw" makes the runner throw.
struct FakeTable {
  // Guards statements and stored. The counters and hold are atomic because they are used without
  // this lock, and each is set before any statement starts.
  std::mutex mu;
  std::vector<std::vector<std::string>> statements;  // the rows of each, as run
  std::vector<std::string> stored;
  std::atomic<int> running{0}, most_running{0};
  std::chrono::milliseconds each{0};
  std::atomic<bool> hold{false};  // statements wait while set

  models::Result Run(const std::string& sql, const models::Args& args) {
    const int now = ++running;
    // Raises most_running to now unless another thread has already put it as high. A failed
    // exchange reloads seen, so the loop ends once the recorded peak is at least now.
    for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
    }
    while (hold) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(each);
    std::vector<std::string> rows;
    for (const models::Arg& a : args) rows.push_back(a.text());
    EXPECT_EQ(std::count(sql.begin(), sql.end(), '?'), static_cast<long>(rows.size())) << sql;
    models::Result r;
    bool thrown = false;
    {
      std::lock_guard lock(mu);
      statements.push_back(rows);
      // None of the three failures stores a row, so a statement takes effect as a whole or not at
      // all. Only the "bad" case sets refused, which is what permits the batch to try the rows
      // again.
      if (std::find(rows.begin(), rows.end(), "bad") != rows.end()) {
        r.error = "Error 1366 (22007): Incorrect string value";
        r.refused = true;
      } else if (std::find(rows.begin(), rows.end(), "lost") != rows.end()) {
        r.error = "Error 2013 (HY000): Lost connection to server during query";
      } else if (std::find(rows.begin(), rows.end(), "throw") != rows.end()) {
        thrown = true;
      } else {
        stored.insert(stored.end(), rows.begin(), rows.end());
      }
    }
    --running;
    // Thrown only after running has gone down, so that a throwing statement is not counted as
    // running for ever.
    if (thrown) throw std::runtime_error("no memory");
    return r;
  }
  models::BatchInsert::RunStatement Runner() {
    return [this](const std::string& sql, const models::Args& args) { return Run(sql, args); };
  }
};

// Polls with a 1 ms sleep for at least ten seconds before it gives up. The condition is evaluated
// once more at the end, so it has to stay true once reached. A failure leaves only this function,
// not the calling test.
void WaitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 10000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ready());
}

TEST(BatchInsert, ConcurrentRowsAreGroupedWithinTheLimitsAndEachStoredOnce) {
  FakeTable table;
  // The 2 ms keep all three permitted statements busy while 24 threads insert, so rows pile up and
  // groups of four can form.
  table.each = 2ms;
  models::BatchInsert rows("INSERT INTO t (a) VALUES ", "(?)", 3, 4, table.Runner());
  constexpr int kThreads = 24, kEach = 15;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) refused += !rows.Insert({std::to_string(t) + "-" + std::to_string(i)});
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(refused, 0);
  std::map<std::string, int> times;
  for (const auto& r : table.stored) ++times[r];
  // There are 24 * 15 = 360 distinct texts, so 360 keys with a count of 1 each rule out both lost
  // and doubled rows.
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [row, n] : times) EXPECT_EQ(n, 1) << row;
  EXPECT_LE(table.most_running, 3);
  std::size_t largest = 0;
  for (const auto& s : table.statements) largest = std::max(largest, s.size());
  EXPECT_EQ(largest, 4u) << "rows that queued are written together, at most four to a statement";
  EXPECT_LT(table.statements.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(rows.Waiting(), 0u);
}

TEST(BatchInsert, ALoneRowIsWrittenAtOnce) {
  FakeTable table;
  models::BatchInsert rows("INSERT INTO t (a) VALUES ", "(?)", 1, 8, table.Runner());
  EXPECT_TRUE(rows.Insert({"one"}));
  EXPECT_TRUE(rows.Insert({"two"}));
  ASSERT_EQ(table.statements.size(), 2u);
  EXPECT_EQ(table.statements[0], std::vector<std::string>{"one"});
}

// One statement runs and is held while `queued` rows wait for the next one;
// returns what each queued Insert returned, in the order they were queued.
std::vector<bool> QueuedBehindAHeldStatement(FakeTable& table, models::BatchInsert& rows,
                                             const std::vector<std::string>& queued) {
  // Set before the first insert, or its statement could finish before the others queue. The batch
  // must allow just one statement at a time, or the queued rows would start one of their own.
  table.hold = true;
  std::thread first([&] { EXPECT_TRUE(rows.Insert({"first"})); });
  WaitUntil([&] { return table.running == 1; });
  // Elements are char because threads write neighbouring ones at the same time, and the elements
  // of a vector<bool> share storage.
  std::vector<char> results(queued.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = rows.Insert({queued[i]}); });
    // Starting the next thread only once this row is counted as waiting fixes the order of the
    // queue.
    WaitUntil([&] { return rows.Waiting() == i + 1; });
  }
  table.hold = false;
  first.join();
  for (auto& t : threads) t.join();
  return {results.begin(), results.end()};
}

TEST(BatchInsert, ARefusedStatementIsRetriedRowByRowSoOnlyTheBadRowFails) {
  FakeTable table;
  models::BatchInsert rows("INSERT INTO t (a) VALUES ", "(?)", 1, 8, table.Runner());
  EXPECT_EQ(QueuedBehindAHeldStatement(table, rows, {"good1", "bad", "good2"}), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(table.stored, (std::vector<std::string>{"first", "good1", "good2"}));
  // The held statement, the refused group of three and then three single rows make 1 + 1 + 3 = 5.
  ASSERT_EQ(table.statements.size(), 5u);
  EXPECT_EQ(table.statements[1], (std::vector<std::string>{"good1", "bad", "good2"}));
}

TEST(BatchInsert, AnUnknownOutcomeFailsTheWholeStatementWithoutARetry) {
  for (const char* cause : {"lost", "throw"}) {
    SCOPED_TRACE(cause);
    FakeTable table;
    models::BatchInsert rows("INSERT INTO t (a) VALUES ", "(?)", 1, 8, table.Runner());
    EXPECT_EQ(QueuedBehindAHeldStatement(table, rows, {"good1", cause, "good2"}),
              (std::vector<bool>{false, false, false}));
    EXPECT_EQ(table.statements.size(), 2u) << "a statement that may have run is not run again";
    EXPECT_TRUE(rows.Insert({"after"})) << "the next row is written as usual";
  }
}

TEST(BatchInsert, AStatementTakesAtMostItsRowsAndTheRestFollow) {
  FakeTable table;
  models::BatchInsert rows("INSERT INTO t (a) VALUES ", "(?)", 1, 2, table.Runner());
  EXPECT_EQ(QueuedBehindAHeldStatement(table, rows, {"a", "b", "c", "d", "e"}), std::vector<bool>(5, true));
  // Behind the held statement, five rows at two each give a b, c d and e, so index 3 is the short
  // last one.
  ASSERT_EQ(table.statements.size(), 4u);
  EXPECT_EQ(table.statements[1], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table.statements[3], std::vector<std::string>{"e"});
}

}  // namespace
