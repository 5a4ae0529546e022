/*
 * Reads and writes the visitors in `visitor`, keyed by the text `visitor_id` and assigned to an
 * agent through `to_id`. Creating a visitor and the updates of a single one drop that visitor's
 * recent copy and call NoteSearchChange. Single updates share UpdateByVisitorId, while status
 * changes for many visitors go out in batches. Status 1 is what FindVisitorsOnline looks for.
 */
#include "models/visitors.h"

#include <algorithm>

#include "models/query.h"
#include "models/recent.h"
#include "models/search_index.h"

namespace models {

using query::Run;

namespace {

// Takes the columns the caller has set and adds `updated_at`, so even a status change moves the
// visitor to the front of FindVisitorsByKefuId. The copy is dropped after the write; dropped
// earlier, it could be filled again from the old row.
bool UpdateByVisitorId(Store& db, const std::string& visitor_id, query::Updates& set) {
  set.Set("updated_at", NowText());
  const bool ok = query::Update(db, "visitor", set, query::WhereLive("visitor", "visitor_id = ?"), {visitor_id});
  ForgetRecentVisitor(db, visitor_id);
  NoteSearchChange(db);
  return ok;
}

}  // namespace

// A new row starts with status 1, so FindVisitorsOnline lists it without a further update. One
// time value serves both columns, which makes `created_at` and `updated_at` equal at first.
bool CreateVisitor(Store& db, const std::string& name, const std::string& avator, const std::string& source_ip,
                   const std::string& to_id, const std::string& visitor_id, const std::string& refer,
                   const std::string& city, const std::string& client_ip, const std::string& extra) {
  std::string now = NowText();
  const bool ok =
      Run(db,
          "INSERT INTO `visitor` (`created_at`,`updated_at`,`deleted_at`,`name`,`avator`,`source_ip`,`to_id`,"
          "`visitor_id`,`status`,`refer`,`city`,`client_ip`,`extra`) VALUES (?,?,NULL,?,?,?,?,?,1,?,?,?,?)",
          {now, now, name, avator, source_ip, to_id, visitor_id, refer, city, client_ip, extra})
          .ok();
  ForgetRecentVisitor(db, visitor_id);
  NoteSearchChange(db);
  return ok;
}

// A failed query and an unknown id look the same here; use TryFindVisitorByVistorId where the
// difference matters.
Visitor FindVisitorByVistorId(Store& db, const std::string& visitor_id) {
  return TryFindVisitorByVistorId(db, visitor_id).value_or(Visitor{});
}

std::optional<Visitor> TryFindVisitorByVistorId(Store& db, const std::string& visitor_id) {
  Result r = Run(
      db,
      "SELECT * FROM `visitor` " + query::WhereLive("visitor", "visitor_id = ?") + " ORDER BY `visitor`.`id` LIMIT 1",
      {visitor_id});
  if (!r.ok()) return std::nullopt;
  // An unknown id is still an answer: the optional holds an empty Visitor. Should several live
  // rows share the id, the one with the lowest `id` is taken.
  return r.rows.empty() ? Visitor{} : query::ReadVisitor(r.rows[0]);
}

std::vector<Visitor> FindVisitorsByKefuId(Store& db, std::uint64_t page, std::uint64_t page_size,
                                          const std::string& to_id) {
  std::string limit;
  // When no page clause can be made, the list is empty and no query runs.
  if (!query::PageClause(page, page_size, &limit)) return {};
  Result r = Run(
      db, "SELECT * FROM `visitor` " + query::WhereLive("visitor", "to_id=?") + " ORDER BY updated_at desc " + limit,
      {to_id});
  return query::ReadAll<Visitor>(r, query::ReadVisitor);
}

std::vector<Visitor> FindVisitorsOnline(Store& db) {
  Result r = Run(db, "SELECT * FROM `visitor` " + query::WhereLive("visitor", "status = ?"), {1});
  return query::ReadAll<Visitor>(r, query::ReadVisitor);
}

void UpdateVisitorStatus(Store& db, const std::string& visitor_id, std::uint32_t status) {
  query::Updates set;
  set.Set("status", status);
  UpdateByVisitorId(db, visitor_id, set);
}

void UpdateVisitorsStatus(Store& db, const std::vector<std::string>& visitor_ids, std::uint32_t status) {
  // Bounds the placeholders in one statement, as the list is expanded to one "?" per id. For 2500
  // ids the loop runs with `from` at 0, 1000 and 2000, and the last part holds min(1000, 500) =
  // 500.
  constexpr std::size_t kPerStatement = 1000;
  for (std::size_t from = 0; from < visitor_ids.size(); from += kPerStatement) {
    const auto first = visitor_ids.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(
                                                           std::min(kPerStatement, visitor_ids.size() - from)));
    query::Updates set;
    set.Set("status", status);
    set.Set("updated_at", NowText());
    query::Update(db, "visitor", set, query::WhereLive("visitor", "visitor_id in (? )"), {TextList(part)});
  }
  // Runs after the last batch, so no copy is dropped before its row has been updated.
  for (const std::string& id : visitor_ids) ForgetRecentVisitor(db, id);
}

// Because a status of 0 means "keep", storing a 0 takes UpdateVisitorStatus. `updated_at` is
// written even when all the other values are empty.
bool UpdateVisitor(Store& db, const std::string& name, const std::string& avator, const std::string& visitor_id,
                   std::uint32_t status, const std::string& client_ip, const std::string& source_ip,
                   const std::string& refer, const std::string& extra) {
  query::Updates set;
  set.SetIfNotZero("status", status);
  set.SetIfNotEmpty("client_ip", client_ip);
  set.SetIfNotEmpty("source_ip", source_ip);
  set.SetIfNotEmpty("refer", refer);
  set.SetIfNotEmpty("extra", extra);
  set.SetIfNotEmpty("name", name);
  set.SetIfNotEmpty("avator", avator);
  return UpdateByVisitorId(db, visitor_id, set);
}

// Writes `to_id` as given, so an empty text replaces the stored agent.
void UpdateVisitorKefu(Store& db, const std::string& visitor_id, const std::string& to_id) {
  query::Updates set;
  set.Set("to_id", to_id);
  UpdateByVisitorId(db, visitor_id, set);
}

std::uint64_t CountVisitors(Store& db) {
  return query::Count(Run(db, "SELECT count(*) AS n FROM `visitor` " + query::WhereLive("visitor")));
}

// Uses the same condition as FindVisitorsByKefuId, so it gives the total for that paged list.
std::uint64_t CountVisitorsByKefuId(Store& db, const std::string& to_id) {
  return query::Count(
      Run(db, "SELECT count(*) AS n FROM `visitor` " + query::WhereLive("visitor", "to_id=?"), {to_id}));
}

// The day is text such as "24-03-05" for 5 March 2024; with year, month and day in that order,
// sorting the text sorts by date. Days without new visitors have no row, so the 30 rows can reach
// back further than 30 days.
std::vector<EveryDayNum> CountVisitorsEveryDay(Store& db, const std::string& to_id) {
  Result r =
      Run(db,
          "select DATE_FORMAT(created_at,'%y-%m-%d') as day ,count(*) as num from visitor where to_id=? group by day "
          "order by day desc limit 30",
          {to_id});
  std::vector<EveryDayNum> out;
  for (const Row& row : r.rows) out.push_back(EveryDayNum{row.Text("day"), row.Int("num")});
  return out;
}

}  // namespace models
