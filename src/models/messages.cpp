/*
 * Stores chat messages and answers the queries over them. New rows go through the BatchInsert held
 * in the store's parts, which can write the rows of several concurrent requests in one statement;
 * the other functions build their own SQL and run it directly. Conditions on message pass through
 * query::WhereLive, and the query readers turn rows into structs.
 */
#include "models/messages.h"

#include "models/batch_insert.h"
#include "models/search_index.h"
#include "models/query.h"
#include "models/store_parts.h"
#include "web/cores.h"

namespace models {

using query::Run;

namespace {

// Left joins keep a message whose agent or visitor row does not exist; its names and avatars are
// then NULL. The trailing space matters, as the WHERE clause is appended directly.
constexpr const char* kJoinedSelect =
    "SELECT message.*,visitor.avator visitor_avator,visitor.name visitor_name,user.avator kefu_avator,"
    "user.nickname kefu_name FROM `message` left join user on message.kefu_id=user.name "
    "left join visitor on visitor.visitor_id=message.visitor_id ";

// Bounds a statement's size (and the number of statement texts each pooled
// connection keeps prepared).
constexpr std::size_t kMaxRowsPerStatement = 32;

// Messages arrive from many requests at once; those that arrive while as
// many statements run as the process has cores (plus one) are written
// together. More statements at a time would only queue for the processors.
}  // namespace

// The second text is one row's placeholders: its six "?" take the six values CreateMessage passes,
// in column order, while deleted_at and status are fixed. The lambda keeps a reference to db, so
// the Store must outlive the returned object.
std::unique_ptr<BatchInsert> NewMessageRows(Store& db) {
  return std::make_unique<BatchInsert>(
      "INSERT INTO `message` (`created_at`,`updated_at`,`deleted_at`,`kefu_id`,`visitor_id`,`content`,`mes_type`,"
      "`status`) VALUES ",
      "(?,?,NULL,?,?,?,?,'unread')", web::UsableCores() + 1, kMaxRowsPerStatement,
      [&db](const std::string& sql, const Args& args) {
        // The character set belongs to the session, so it has to be set on the connection that
        // runs the insert. With utf8mb4, four-byte characters such as emoji can be stored.
        return query::RunWithSetup(db, "set names utf8mb4", sql, args);
      });
}

bool CreateMessage(Store& db, const std::string& kefu_id, const std::string& visitor_id, const std::string& content,
                   const std::string& mes_type) {
  std::string now = NowText();
  // The values follow the column list in NewMessageRows; `now` is passed twice so that created_at
  // and updated_at start out equal.
  const bool stored = db.parts().message_rows->Insert({now, now, kefu_id, visitor_id, content, mes_type});
  NoteSearchChange(db);
  return stored;
}

std::vector<Message> FindMessageByVisitorId(Store& db, const std::string& visitor_id) {
  Result r = Run(db, "SELECT * FROM `message` " + query::WhereLive("message", "visitor_id=?") + " ORDER BY id asc",
                 {visitor_id});
  return query::ReadAll<Message>(r, query::ReadMessage);
}

std::vector<Message> FindLatestMessageByVisitorId(Store& db, const std::string& visitor_id, int n, std::string* error) {
  std::string sql = "SELECT * FROM `message` " + query::WhereLive("message", "visitor_id=?") + " ORDER BY id DESC";
  // n is a number, so it can be joined into the text; 0 gives "LIMIT 0" and no rows.
  if (n >= 0) sql += " LIMIT " + std::to_string(n);
  Result r = Run(db, sql, {visitor_id});
  // Written on success too, as "", so the caller can tell an empty conversation from a failed
  // query.
  if (error) *error = r.error;
  return query::ReadAll<Message>(r, query::ReadMessage);
}

void ReadMessageByVisitorId(Store& db, const std::string& visitor_id) {
  // There is no condition on status, so messages already read get the new updated_at as well.
  Run(db, "UPDATE `message` SET `status` = ?, `updated_at` = ? " + query::WhereLive("message", "visitor_id=?"),
      {"read", NowText(), visitor_id});
}

std::vector<Message> FindLastMessage(Store& db, const std::vector<std::string>& visitor_ids) {
  // An empty list would expand to "in ( )", which is a syntax error.
  if (visitor_ids.empty()) return {};
  // Works in two steps, because a grouped query cannot simply return the content that belongs to
  // MAX(id). If one visitor has messages 3 and 7 and another has 5, this gives 7 and 5, and the
  // second statement fetches those two rows.
  Result last = Run(db,
                    "SELECT MAX(id) id FROM `message` " + query::WhereLive("message", " visitor_id in (? )") +
                        " GROUP BY `visitor_id`",
                    {TextList(visitor_ids)});
  if (last.rows.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(last.rows.size());
  for (const Row& row : last.rows) ids.push_back(row.Text("id"));
  Result r = Run(db, "SELECT visitor_id,id,content FROM `message` " + query::WhereLive("message", " id in (? )"),
                 {TextList(ids)});
  return query::ReadAll<Message>(r, query::ReadMessage);
}

Message FindLastMessageByVisitorId(Store& db, const std::string& visitor_id) {
  Result r = Run(
      db, "SELECT content FROM `message` " + query::WhereLive("message", "visitor_id=?") + " ORDER BY id desc LIMIT 1",
      {visitor_id});
  return r.rows.empty() ? Message{} : query::ReadMessage(r.rows[0]);
}

std::vector<MessageKefu> FindMessageByWhere(Store& db, const std::string& where, const Args& args) {
  // Both message and visitor have a visitor_id, so a condition on it must name the table, as in
  // message.visitor_id.
  Result r = Run(db, kJoinedSelect + query::WhereLive("message", where) + " ORDER BY message.id asc", args);
  return query::ReadAll<MessageKefu>(r, query::ReadMessageKefu);
}

std::vector<MessageKefu> FindMessageByPage(Store& db, std::uint64_t page, std::uint64_t page_size,
                                           const std::string& where, const Args& args) {
  std::string limit;
  if (!query::PageClause(page, page_size, &limit)) return {};
  Result r = Run(db, kJoinedSelect + query::WhereLive("message", where) + " ORDER BY message.id desc " + limit, args);
  std::vector<MessageKefu> out = query::ReadAll<MessageKefu>(r, query::ReadMessageKefu);
  for (MessageKefu& m : out) m.create_time = m.created_at.Format();
  return out;
}

std::uint64_t CountMessage(Store& db, const std::string& where, const Args& args) {
  // There are no joins here: a condition shared with FindMessageByPage can be counted only if it
  // uses message columns alone.
  return query::Count(Run(db, "SELECT count(*) AS n FROM `message` " + query::WhereLive("message", where), args));
}

std::vector<std::pair<std::string, std::uint64_t>> CountUnreadFromVisitors(Store& db, const std::string& kefu_name) {
  // The agent's unread visitor messages come from idx_message_kefu_unread
  // alone, in visitor order, each checked against the agent's visitors (index
  // on to_id): the cost is the unread messages, not every message of the
  // agent's conversations, as through the index on visitor_id.
  Result r = Run(db,
                 "SELECT `visitor_id`, COUNT(*) AS n FROM `message` " +
                     query::WhereLive("message",
                                      "kefu_id = ? AND mes_type = 'visitor' AND status = 'unread' AND visitor_id IN "
                                      "(SELECT visitor_id FROM `visitor` WHERE to_id = ? AND deleted_at IS NULL)") +
                     " GROUP BY `visitor_id`",
                 {kefu_name, kefu_name});
  // A visitor without unread messages has no group and so no entry, rather than an entry of 0.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  counts.reserve(r.rows.size());
  for (const Row& row : r.rows) counts.emplace_back(row.Text("visitor_id"), row.Uint("n"));
  return counts;
}

}  // namespace models
