/*
 * Keeps the list of blocked visitors and answers whether one is on it. RecentVisitorBlocked
 * answers through the Store's `blocked_visitors` copies; both writes call
 * ForgetRecentVisitorBlocks so that a block or its removal shows at once.
 */
#include "models/visitor_blocks.h"

#include <chrono>
#include <stdexcept>

#include "models/query.h"
#include "models/recent.h"
#include "models/store_parts.h"

namespace models {
namespace {

// Carries a failed look-up out of the cache's loader; RecentVisitorBlocked catches it, so it does
// not reach callers.
struct Unanswered : std::runtime_error {
  Unanswered() : std::runtime_error("visitor_block look-up failed") {}
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const VisitorBlock& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["visitor_id"] = v.visitor_id;
  j["kefu_id"] = v.kefu_id;
  j["create_at"] = v.create_at;
}

// IGNORE turns a duplicate into a success, so true does not mean that a row was added.
bool CreateVisitorBlock(Store& db, const std::string& visitor_id, const std::string& kefu_id) {
  Result r = query::Run(db, "INSERT IGNORE INTO `visitor_block` (`visitor_id`,`kefu_id`,`create_at`) VALUES (?,?,?)",
                        {visitor_id, kefu_id, NowText()});
  ForgetRecentVisitorBlocks(db);
  return r.ok();
}

void DeleteVisitorBlock(Store& db, const std::string& visitor_id) {
  query::Run(db, "DELETE FROM `visitor_block` WHERE `visitor_id` = ?", {visitor_id});
  ForgetRecentVisitorBlocks(db);
}

std::vector<VisitorBlock> FindVisitorBlocks(Store& db) {
  return query::ReadAll<VisitorBlock>(query::Run(db, "SELECT * FROM `visitor_block` ORDER BY `id` DESC"), [](const Row& row) {
    return VisitorBlock{row.Uint("id"), row.Text("visitor_id"), row.Text("kefu_id"),
                        LocalTime::Parse(row.Text("create_at"))};
  });
}

bool RecentVisitorBlocked(Store& db, const std::string& visitor_id) {
  if (visitor_id.empty()) return false;
  try {
    return db.parts().recent.blocked_visitors.Get(visitor_id, [&] {
      Result r = query::Run(db, "SELECT `id` FROM `visitor_block` WHERE `visitor_id` = ? LIMIT 1", {visitor_id});
      // Thrown rather than returned as false, so the loader yields no value that could be kept as
      // "not blocked".
      if (!r.ok()) throw Unanswered();
      return !r.rows.empty();
    });
  } catch (const Unanswered&) {
    return false;
  }
}

}  // namespace models
