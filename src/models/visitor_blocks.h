// Visitors blocked by visitor id (table visitor_block).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/models.h"
#include "models/store.h"

namespace models {

struct VisitorBlock {
  std::uint64_t id = 0;
  std::string visitor_id;
  std::string kefu_id;  // the agent who blocked
  LocalTime create_at;
};
void to_json(nlohmann::ordered_json& j, const VisitorBlock& v);

// False when the database refused the row; blocking an id twice keeps the first row.
bool CreateVisitorBlock(Store& db, const std::string& visitor_id, const std::string& kefu_id);
void DeleteVisitorBlock(Store& db, const std::string& visitor_id);
// Newest first.
std::vector<VisitorBlock> FindVisitorBlocks(Store& db);
// Read for every message of a visitor, so through copies at most a second
// old (forgotten at once by the writes through the same Store). A look-up the database
// does not answer counts as not blocked: the visitor's own request fails on
// the same database anyway.
bool RecentVisitorBlocked(Store& db, const std::string& visitor_id);

}  // namespace models
