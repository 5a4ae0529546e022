// Visitors (table visitor).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/models.h"
#include "models/store.h"

namespace models {

// CreateVisitor and UpdateVisitor: false when the row was not written.
bool CreateVisitor(Store& db, const std::string& name, const std::string& avator, const std::string& source_ip,
                   const std::string& to_id, const std::string& visitor_id, const std::string& refer,
                   const std::string& city, const std::string& client_ip, const std::string& extra);
Visitor FindVisitorByVistorId(Store& db, const std::string& visitor_id);
// The same; nothing when the database did not answer.
std::optional<Visitor> TryFindVisitorByVistorId(Store& db, const std::string& visitor_id);
// Most recently updated first; page counts from 1, page 0 is empty.
std::vector<Visitor> FindVisitorsByKefuId(Store& db, std::uint64_t page, std::uint64_t page_size,
                                          const std::string& to_id);
std::vector<Visitor> FindVisitorsOnline(Store& db);
void UpdateVisitorStatus(Store& db, const std::string& visitor_id, std::uint32_t status);
// The same for many visitors, a few statements for the whole list; none for an empty one.
void UpdateVisitorsStatus(Store& db, const std::vector<std::string>& visitor_ids, std::uint32_t status);
// Empty texts and a status of 0 keep the stored values; to_id and city are never touched.
bool UpdateVisitor(Store& db, const std::string& name, const std::string& avator, const std::string& visitor_id,
                   std::uint32_t status, const std::string& client_ip, const std::string& source_ip,
                   const std::string& refer, const std::string& extra);
void UpdateVisitorKefu(Store& db, const std::string& visitor_id, const std::string& to_id);
std::uint64_t CountVisitors(Store& db);
std::uint64_t CountVisitorsByKefuId(Store& db, const std::string& to_id);
// New visitors per day, the 30 most recent days first; deleted rows count too.
std::vector<EveryDayNum> CountVisitorsEveryDay(Store& db, const std::string& to_id);

}  // namespace models
