#include "models/search_index.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "models/query.h"
#include "models/store_parts.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"

namespace models {

using query::Run;

namespace {

constexpr std::size_t kBatch = 2000;
constexpr std::chrono::milliseconds kAfterChange{1000};
constexpr std::chrono::milliseconds kSweep{15000};

Arg IdList(const std::set<std::uint64_t>& ids) {
  std::vector<Arg> items;
  items.reserve(ids.size());
  for (std::uint64_t id : ids) items.emplace_back(id);
  return Arg::List(std::move(items));
}

// Removes the rows of `kind` for the ids of `wanted` that `found` (a column
// "id") lacks: those messages or visitors are gone.
std::string DropGone(Store& db, int kind, const std::set<std::uint64_t>& wanted, const Result& found) {
  std::set<std::uint64_t> gone = wanted;
  for (const Row& row : found.rows) gone.erase(row.Uint("id"));
  if (gone.empty()) return "";
  Result d = Run(db, "DELETE FROM `search_doc` WHERE `kind` = ? AND `ref_id` IN (?)", {kind, IdList(gone)});
  return d.ok() ? "" : d.error;
}

// The agent of a visitor's conversation: that of its first row, as the
// back office reads the visitor.
constexpr const char* kAgentOf =
    "(SELECT `v2`.`to_id` FROM `visitor` `v2` WHERE `v2`.`visitor_id` = {}.`visitor_id` ORDER BY `v2`.`id` LIMIT 1)";

std::string AgentOf(const char* table) { return fmt::format(fmt::runtime(kAgentOf), table); }

std::string IndexMessages(Store& db, const std::set<std::uint64_t>& ids) {
  const Arg list = IdList(ids);
  Result found = Run(db, "SELECT `id` FROM `message` WHERE `id` IN (?)", {list});
  if (!found.ok()) return found.error;
  if (!found.rows.empty()) {
    Result w = Run(db, "REPLACE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`) "
                   "SELECT 1, `m`.`id`, COALESCE(" + AgentOf("m") + ", `m`.`kefu_id`), `m`.`visitor_id`, "
                   "`m`.`created_at`, `m`.`content` FROM `message` `m` WHERE `m`.`id` IN (?)",
                   {list});
    if (!w.ok()) return w.error;
  }
  return DropGone(db, 1, ids, found);
}

std::string IndexVisitors(Store& db, const std::set<std::uint64_t>& ids) {
  const Arg list = IdList(ids);
  Result found = Run(db, "SELECT `v`.`id`, `v`.`visitor_id`, " + AgentOf("v") + " AS `agent` FROM `visitor` `v` WHERE `v`.`id` IN (?)",
                     {list});
  if (!found.ok()) return found.error;
  if (!found.rows.empty()) {
    Result w = Run(db, "REPLACE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`) "
                   "SELECT 2, `id`, `to_id`, `visitor_id`, `created_at`, CONCAT_WS(' ', `name`, `visitor_id`) "
                   "FROM `visitor` WHERE `id` IN (?)",
                   {list});
    if (!w.ok()) return w.error;
  }
  // A transfer: the conversation goes with the visitor.
  std::map<std::string, std::string> agents;
  for (const Row& row : found.rows) agents.emplace(row.Text("visitor_id"), row.Text("agent"));
  for (const auto& [visitor_id, agent] : agents) {
    Result u = Run(db, "UPDATE `search_doc` SET `kefu_id` = ? WHERE `kind` = 1 AND `visitor_id` = ? AND `kefu_id` <> ?",
                   {agent, visitor_id, agent});
    if (!u.ok()) return u.error;
  }
  return DropGone(db, 2, ids, found);
}

void Schedule(Store& db, std::chrono::milliseconds delay);

void Tick(Store& db) {
  SearchState& state = db.parts().search;
  state.changed.store(false);
  SearchIndexStep step;
  try {
    step = IndexSearchQueue(db, kBatch);
  } catch (const std::exception& e) {
    step.error = e.what();
  }
  if (!step.error.empty() && !state.failing) {
    tools::LogPrintf("Search index: {}; the changes stay queued and are tried again", step.error);
  } else if (step.error.empty() && state.failing) {
    tools::LogPrintln("Search index: writing again");
  }
  state.failing = !step.error.empty();
  Schedule(db, step.error.empty() && step.done == kBatch ? std::chrono::milliseconds(0) : kAfterChange);
}

// Every second it looks whether this process changed anything; the table is
// read only then, or once a sweep's time has passed.
void Schedule(Store& db, std::chrono::milliseconds delay) {
  tools::GoAfter(delay, [&db] {
    SearchState& state = db.parts().search;
    const auto now = std::chrono::steady_clock::now();
    if (!state.changed.load() && now - state.last_step < kSweep) return Schedule(db, kAfterChange);
    state.last_step = now;
    Tick(db);
  });
}

}  // namespace

SearchIndexStep IndexSearchQueue(Store& db, std::size_t batch) {
  SearchIndexStep step;
  Result q = Run(db, "SELECT `id`, `kind`, `ref_id` FROM `search_queue` ORDER BY `id` LIMIT ?", {batch});
  if (!q.ok()) {
    step.error = q.error;
    return step;
  }
  if (q.rows.empty()) return step;
  std::set<std::uint64_t> entries, messages, visitors;
  for (const Row& row : q.rows) {
    entries.insert(row.Uint("id"));
    (row.Uint("kind") == 1 ? messages : visitors).insert(row.Uint("ref_id"));
  }
  // Messages first: a visitor's transfer then also reaches those just copied.
  if (!messages.empty()) step.error = IndexMessages(db, messages);
  if (step.error.empty() && !visitors.empty()) step.error = IndexVisitors(db, visitors);
  if (!step.error.empty()) return step;
  // Exactly the entries read: one written meanwhile with a lower id (its
  // statement ended later) waits for the next step.
  Result d = Run(db, "DELETE FROM `search_queue` WHERE `id` IN (?)", {IdList(entries)});
  if (!d.ok()) step.error = d.error;
  step.done = q.rows.size();
  return step;
}

void StartSearchIndexer(Store& db) { Schedule(db, std::chrono::milliseconds(0)); }

void NoteSearchChange(Store& db) { db.parts().search.changed.store(true); }

}  // namespace models
