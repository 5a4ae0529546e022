// Chat messages (table message); id order is conversation order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

// Stored as "unread"; mes_type is stored as given. False when the row was
// not written (the database refused it or could not be reached).
bool CreateMessage(Store& db, const std::string& kefu_id, const std::string& visitor_id, const std::string& content,
                   const std::string& mes_type);
// Oldest first.
std::vector<Message> FindMessageByVisitorId(Store& db, const std::string& visitor_id);
// Newest first, at most n (a negative n: no limit); the database error, if any, in *error.
std::vector<Message> FindLatestMessageByVisitorId(Store& db, const std::string& visitor_id, int n,
                                                  std::string* error = nullptr);
// Marks every message of the visitor "read", whoever sent it.
void ReadMessageByVisitorId(Store& db, const std::string& visitor_id);
// The last message of each listed visitor that has one, with only visitor_id,
// id and content; no order. No statement runs for an empty list.
std::vector<Message> FindLastMessage(Store& db, const std::vector<std::string>& visitor_ids);
// Only content is set; empty when the visitor has no message.
Message FindLastMessageByVisitorId(Store& db, const std::string& visitor_id);

// Messages joined with the visitor's and the agent's names and avatars. `where`
// is one of the fixed conditions of the callers, with "?" for each argument.
std::vector<MessageKefu> FindMessageByWhere(Store& db, const std::string& where, const Args& args);
// Newest first, with create_time; page counts from 1, page 0 is empty.
std::vector<MessageKefu> FindMessageByPage(Store& db, std::uint64_t page, std::uint64_t page_size,
                                           const std::string& where, const Args& args);
// Live messages meeting `where`; all live messages when it is empty.
std::uint64_t CountMessage(Store& db, const std::string& where = "", const Args& args = {});

// The agent's visitors (their live visitor row names the agent) with unread
// messages from them to the agent: visitor id and how many, in one grouped
// statement. Marks nothing read.
std::vector<std::pair<std::string, std::uint64_t>> CountUnreadFromVisitors(Store& db, const std::string& kefu_name);

}  // namespace models
