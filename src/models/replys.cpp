/*
 * Stores a user's canned replies and reads them back as groups holding their items. The three list
 * queries share Grouped and differ only in the statement that fetches the items and in whether
 * groups without items are dropped. Writes to reply_item call ForgetRecentReplies after their
 * statement, so that the next look-up through the copies sees the change.
 */
#include "models/replys.h"

#include <unordered_map>

#include "models/query.h"
#include "models/recent.h"

namespace models {

using query::Run;

namespace {

// Groups first, then the items read by items_sql, each put into its group.
std::vector<ReplyGroup> Grouped(Store& db, const Arg& user_id, const std::string& items_sql, const Args& items_args,
                                bool drop_empty) {
  Result groups_result = Run(db, "SELECT * FROM `reply_group` " + query::Where("user_id = ?"), {user_id});
  std::vector<ReplyGroup> groups = query::ReadAll<ReplyGroup>(groups_result, query::ReadReplyGroup);
  Result items = Run(db, items_sql, items_args);
  // Maps a group's id to its index in groups, which spares a scan of the groups for each item.
  // With groups "7" and "9", an item whose group_id is "9" goes to groups[1].
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < groups.size(); ++i) by_id.emplace(groups[i].id, i);
  for (const Row& row : items.rows) {
    ReplyItem item = query::ReadReplyItem(row);
    auto it = by_id.find(item.group_id);
    if (it != by_id.end()) groups[it->second].items.push_back(std::move(item));
  }
  // Erasing has to wait until the items are placed, because by_id holds positions that a removal
  // would shift.
  if (drop_empty) std::erase_if(groups, [](const ReplyGroup& g) { return g.items.empty(); });
  return groups;
}

}  // namespace

void CreateReplyGroup(Store& db, const std::string& group_name, const std::string& user_id) {
  Run(db, "INSERT INTO `reply_group` (`group_name`,`user_id`) VALUES (?,?)", {group_name, user_id});
}

void CreateReplyContent(Store& db, const std::string& group_id, const std::string& user_id, const std::string& content,
                        const std::string& item_name) {
  Run(db, "INSERT INTO `reply_item` (`content`,`group_id`,`item_name`,`user_id`) VALUES (?,?,?,?)",
      {content, group_id, item_name, user_id});
  ForgetRecentReplies(db);
}

void UpdateReplyContent(Store& db, const std::string& id, const std::string& user_id, const std::string& item_name,
                        const std::string& content) {
  query::Updates set;
  set.SetIfNotEmpty("item_name", item_name);
  set.SetIfNotEmpty("content", content);
  // The condition names the owner as well as the id, so an id that belongs to another user matches
  // no row.
  query::Update(db, "reply_item", set, query::Where("user_id = ? and id = ?"), {user_id, id});
  ForgetRecentReplies(db);
}

void DeleteReplyContent(Store& db, const std::string& id, const std::string& user_id) {
  Run(db, "DELETE FROM `reply_item` " + query::Where("user_id = ? and id = ?"), {user_id, id});
  ForgetRecentReplies(db);
}

void DeleteReplyGroup(Store& db, const std::string& id, const std::string& user_id) {
  Run(db, "DELETE FROM `reply_group` " + query::Where("user_id = ? and id = ?"), {user_id, id});
  // The items are matched by group id and owner, so an item that another user filed under this
  // group id stays.
  Run(db, "DELETE FROM `reply_item` " + query::Where("user_id = ? and group_id = ?"), {user_id, id});
  ForgetRecentReplies(db);
}

ReplyItem FindReplyItemByUserIdTitle(Store& db, const Arg& user_id, const std::string& item_name) {
  Result r =
      Run(db, "SELECT * FROM `reply_item` " + query::Where("user_id = ? and item_name = ?"), {user_id, item_name});
  return r.rows.empty() ? ReplyItem{} : query::ReadReplyItem(r.rows.back());
}

std::vector<ReplyGroup> FindReplyByUserId(Store& db, const Arg& user_id) {
  return Grouped(db, user_id, "SELECT * FROM `reply_item` " + query::Where("user_id = ?"), {user_id}, false);
}

std::vector<ReplyGroup> FindReplyTitleByUserId(Store& db, const Arg& user_id) {
  // group_id must be among the columns, since Grouped places each item by it.
  return Grouped(db, user_id, "SELECT item_name,group_id FROM `reply_item` " + query::Where("user_id = ?"), {user_id},
                 false);
}

std::vector<ReplyGroup> FindReplyBySearcch(Store& db, const Arg& user_id, const std::string& search) {
  // The text narrows only the items; Grouped still reads all of the user's groups, so the last
  // argument has it drop those left empty.
  return Grouped(db, user_id, "SELECT * FROM `reply_item` " + query::Where("user_id = ? and content like ?"),
                 {user_id, "%" + search + "%"}, true);
}

}  // namespace models
