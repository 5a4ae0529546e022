/*
 * Lets threads that add rows at the same moment share multi-row INSERT statements. Insert either
 * takes a free place and writes its row at once, or queues the row and sleeps until it is woken,
 * with the row written or as leader of the next batch. A leader writes the whole batch on its own
 * thread and then passes its place on. The mutex guards only the queue and the count of places,
 * not the statement itself.
 */
#include "models/batch_insert.h"

#include <utility>

#include "web/wakeup.h"

namespace models {

// Lives on the stack of its Insert call while the queue and the batches hold plain pointers to it,
// so that call must not return before its row is written.
struct BatchInsert::Pending {
  Args args;
  bool stored = false;
  bool done = false;  // written (stored or not)
  Batch lead;         // handed over to write, this row first
  web::Wakeup woken;
};

BatchInsert::BatchInsert(std::string head, std::string row, std::size_t max_statements, std::size_t max_rows,
                         RunStatement run)
    : head_(std::move(head)),
      row_(std::move(row)),
      max_statements_(max_statements < 1 ? 1 : max_statements),
      max_rows_(max_rows < 1 ? 1 : max_rows),
      run_(std::move(run)) {}

bool BatchInsert::Insert(Args row) {
  Pending me;
  me.args = std::move(row);
  Batch batch;
  {
    std::lock_guard lock(mu_);
    if (running_ < max_statements_) {
      ++running_;
      batch.push_back(&me);
    } else {
      queue_.push_back(&me);
    }
  }
  if (batch.empty()) {
    me.woken.Sleep();
    // Woken without `done`, this thread leads: its batch is in `lead`.
    if (me.done) return me.stored;
    batch = std::move(me.lead);
  }
  write(batch);
  passOn(batch, &me);
  return me.stored;
}

std::size_t BatchInsert::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BatchInsert::write(const Batch& batch) {
  bool refused = false;
  const bool stored = run(batch, &refused);
  for (Pending* p : batch) p->stored = stored;
  if (stored || !refused || batch.size() == 1) return;
  for (Pending* p : batch) p->stored = run({p}, &refused);
}

bool BatchInsert::run(const Batch& rows, bool* refused) {
  std::string sql = head_;
  Args args;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ',';
    sql += row_;
    args.insert(args.end(), rows[i]->args.begin(), rows[i]->args.end());
  }
  try {
    Result r = run_(sql, args);
    *refused = r.refused;
    return r.ok();
  } catch (...) {
    // Whatever it was, the rows waiting on this statement must be woken.
    *refused = false;
    return false;
  }
}

void BatchInsert::passOn(const Batch& done, const Pending* self) {
  Batch next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      // With rows queued, running_ stays unchanged because the leader inherits the place.
      --running_;
    } else {
      while (!queue_.empty() && next.size() < max_rows_) {
        next.push_back(queue_.front());
        queue_.pop_front();
      }
    }
  }
  if (!next.empty()) {
    // Woken before the finished rows, so that the next statement can start early.
    Pending* leader = next.front();
    leader->lead = std::move(next);
    leader->woken.Wake();
  }
  // A woken row's owner returns and ends it: nothing of it is touched after.
  for (Pending* p : done) {
    if (p == self) continue;
    p->done = true;
    p->woken.Wake();
  }
}

}  // namespace models
