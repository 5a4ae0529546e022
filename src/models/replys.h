// Canned replies: groups (table reply_group) and their items (table reply_item).
#pragma once

#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

void CreateReplyGroup(Store& db, const std::string& group_name, const std::string& user_id);
// The group id is not checked.
void CreateReplyContent(Store& db, const std::string& group_id, const std::string& user_id, const std::string& content,
                        const std::string& item_name);
// Empty texts keep the stored values.
void UpdateReplyContent(Store& db, const std::string& id, const std::string& user_id, const std::string& item_name,
                        const std::string& content);
void DeleteReplyContent(Store& db, const std::string& id, const std::string& user_id);
// Removes the owner's group and the owner's items of it.
void DeleteReplyGroup(Store& db, const std::string& id, const std::string& user_id);
// The last matching item; empty when there is none.
ReplyItem FindReplyItemByUserIdTitle(Store& db, const Arg& user_id, const std::string& item_name);

// The owner's groups in stored order, each with its items; items whose group
// is not one of the owner's are left out.
std::vector<ReplyGroup> FindReplyByUserId(Store& db, const Arg& user_id);
// As FindReplyByUserId, the items carrying only item_name and group_id.
std::vector<ReplyGroup> FindReplyTitleByUserId(Store& db, const Arg& user_id);
// Only items whose content contains the text ("%" and "_" act as wildcards),
// and only groups that hold such an item.
std::vector<ReplyGroup> FindReplyBySearcch(Store& db, const Arg& user_id, const std::string& search);

}  // namespace models
