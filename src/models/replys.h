// Canned replies: groups (table reply_group) and their items (table reply_item).
#pragma once

#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"

namespace models {

void CreateReplyGroup(const std::string& group_name, const std::string& user_id);
// The group id is not checked.
void CreateReplyContent(const std::string& group_id, const std::string& user_id, const std::string& content,
                        const std::string& item_name);
// Empty texts keep the stored values.
void UpdateReplyContent(const std::string& id, const std::string& user_id, const std::string& item_name,
                        const std::string& content);
void DeleteReplyContent(const std::string& id, const std::string& user_id);
// Removes the owner's group and the owner's items of it.
void DeleteReplyGroup(const std::string& id, const std::string& user_id);
// The last matching item; empty when there is none.
ReplyItem FindReplyItemByUserIdTitle(const Arg& user_id, const std::string& item_name);

// The owner's groups in stored order, each with its items; items whose group
// is not one of the owner's are left out.
std::vector<ReplyGroup> FindReplyByUserId(const Arg& user_id);
// As FindReplyByUserId, the items carrying only item_name and group_id.
std::vector<ReplyGroup> FindReplyTitleByUserId(const Arg& user_id);
// Only items whose content contains the text ("%" and "_" act as wildcards),
// and only groups that hold such an item.
std::vector<ReplyGroup> FindReplyBySearcch(const Arg& user_id, const std::string& search);

}  // namespace models
