// Rows that the message route reads for every message, as copies at most a
// second old. A write through this process forgets its copies at once; a
// write by another server of the same service is seen within the second.
// Logins, access rights and pages read the tables directly, but for the
// accounts that agent tokens name.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/models.h"
#include "models/store.h"

namespace models {

// Thrown by RecentUser and RecentVisitor when the database did not answer:
// an absent row and an unanswered look-up are not the same to the caller.
class LookupFailed : public std::runtime_error {
 public:
  LookupFailed() : std::runtime_error("database look-up failed") {}
};

// FindUser and FindVisitorByVistorId through the copies; a failed look-up
// throws LookupFailed and is not kept.
User RecentUser(Store& db, const std::string& name);
Visitor RecentVisitor(Store& db, const std::string& visitor_id);
// The id of the account of that name (0 when there is none), read again after
// 5 seconds; nullopt when the database did not answer.
std::optional<std::uint64_t> RecentAccountId(Store& db, const std::string& name);
// Whether the address is in the `ipblack` table.
bool RecentIpListed(Store& db, const std::string& ip);
// Whether the agent has any canned reply: most have none, and then no
// message needs the look-up of its text.
bool RecentHasReplyItems(Store& db, const std::string& kefu_name);
// The agent's "WelcomeMessage", "OfflineMessage" and "AllNotice" ("" for an
// unset one), which the chat window asks for at every page view; a failed
// look-up throws LookupFailed.
std::vector<std::string> RecentNoticeTexts(Store& db, const std::string& kefu_name);

// Called by the writes of users, visitors, ipblack and visitor_block.
void ForgetRecentUsers(Store& db);
void ForgetRecentVisitor(Store& db, const std::string& visitor_id);
void ForgetRecentIps(Store& db);
void ForgetRecentVisitorBlocks(Store& db);
void ForgetRecentReplies(Store& db);
void ForgetRecentConfigs(Store& db);
// All copies, after the tables changed behind the models' back.
void ForgetAllRecent(Store& db);

}  // namespace models
