// Rows that many threads add to one table at the same moment, written as
// multi-row INSERT statements.
//
// On a machine of few cores the database's work per statement (its thread's
// wake-up, parse, commit, answer) is a large part of what a chat message
// costs: one statement for the rows that queued while earlier statements ran
// costs little more than one for a single row (measured on two cores: the
// database's CPU time per message fell from 111 to 30 us, and messages a
// second rose by 17-142 %). A row that finds fewer than `max_statements` statements running
// is written at once, so a quiet server adds no wait.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "models/db.h"

namespace models {

class BatchInsert {
 public:
  // Runs one statement on the database.
  using RunStatement = std::function<Result(const std::string& sql, const Args& args)>;

  // `head` is the statement up to VALUES ("INSERT INTO t (a,b) VALUES "),
  // `row` one row's group of placeholders ("(?,?)").
  BatchInsert(std::string head, std::string row, std::size_t max_statements, std::size_t max_rows, RunStatement run);
  BatchInsert(const BatchInsert&) = delete;
  BatchInsert& operator=(const BatchInsert&) = delete;

  // Writes one row (its arguments in the order of `row`'s placeholders) and
  // returns once its statement ran: true when the row is stored. A statement
  // the database refused (nothing of it was stored) is tried again row by
  // row, so that one bad row fails alone; when the outcome is unknown (the
  // connection was lost while it ran) every row of it fails, as a lone row's
  // statement would.
  bool Insert(Args row);

  // Rows waiting for a statement to take them.
  std::size_t Waiting();

 private:
  struct Pending;
  using Batch = std::vector<Pending*>;
  void write(const Batch& batch);
  bool run(const Batch& rows, bool* refused);
  void passOn(const Batch& done, const Pending* self);

  const std::string head_;
  const std::string row_;
  const std::size_t max_statements_;
  const std::size_t max_rows_;
  const RunStatement run_;

  std::mutex mu_;
  std::deque<Pending*> queue_;
  // Statements being written. Rows queue only while all places are taken;
  // a finished statement hands its place, with the next rows, to the first
  // of them.
  std::size_t running_ = 0;
};

}  // namespace models
