// Helpers shared by the query files: statements on a Store, the soft-delete
// condition, update sets, paging, and reading records from rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models::query {

// On the Store's pool; an error result (written to the log) when there is none.
Result Run(Store& db, std::string_view sql, const Args& args = {});
Result RunText(Store& db, std::string_view sql);
Result RunWithSetup(Store& db, std::string_view setup, std::string_view sql, const Args& args = {});

// "WHERE (cond) AND `table`.`deleted_at` IS NULL", or only the second part
// when cond is empty.
std::string WhereLive(std::string_view table, std::string_view cond = {});
// "WHERE (cond)", or "" when cond is empty.
std::string Where(std::string_view cond);

// The SET list of an update.
class Updates {
 public:
  void Set(std::string column, Arg value);
  void SetIfNotEmpty(std::string column, const std::string& value);
  void SetIfNotZero(std::string column, std::uint64_t value);
  bool empty() const { return columns_.empty(); }
  // "`a` = ?, `b` = ?"; the values are appended to args.
  std::string Sql(Args* args) const;

 private:
  std::vector<std::string> columns_;
  Args values_;
};

// "UPDATE `table` SET ... <where>" with the set's values, then `where_args`;
// nothing runs when the set is empty. `where` comes from Where or WhereLive.
// False when the statement failed (an empty `set` runs nothing and succeeds).
bool Update(Store& db, std::string_view table, const Updates& set, const std::string& where, Args where_args);

// LIMIT/OFFSET of page `page` (counted from 1); false for page 0, where the
// offset would be negative and the result is empty.
bool PageClause(std::uint64_t page, std::uint64_t page_size, std::string* clause);

std::uint64_t Count(const Result& r);

User ReadUser(const Row& row);
Visitor ReadVisitor(const Row& row);
Message ReadMessage(const Row& row);
MessageKefu ReadMessageKefu(const Row& row);
Config ReadConfig(const Row& row);
ReplyGroup ReadReplyGroup(const Row& row);
ReplyItem ReadReplyItem(const Row& row);
Role ReadRole(const Row& row);
Ipblack ReadIpblack(const Row& row);
About ReadAbout(const Row& row);

template <class T, class F>
std::vector<T> ReadAll(const Result& r, F read) {
  std::vector<T> out;
  out.reserve(r.rows.size());
  for (const Row& row : r.rows) out.push_back(read(row));
  return out;
}

}  // namespace models::query
