/*
 * Runs statements on the Store's pool, builds the recurring pieces of SQL and turns rows into
 * records. Conditions and SET lists carry ? marks while the values travel apart in Args, so the
 * order of the values must follow the order of the marks. The Read functions look columns up by
 * name, which ties them to the column names and aliases of the statements. A missing pool is
 * reported in the Result's error, not thrown, and such a result has no rows, like one that found
 * nothing.
 */
#include "models/query.h"

#include <fmt/format.h>

#include "models/sqltext.h"

namespace models::query {

namespace {

void ReadModel(const Row& row, Model& m) {
  m.id = row.Uint("id");
  m.created_at = LocalTime::Parse(row.Text("created_at"));
  m.updated_at = LocalTime::Parse(row.Text("updated_at"));
  // Left empty for NULL, which is how a live row is told from a deleted one.
  if (!row.IsNull("deleted_at")) m.deleted_at = LocalTime::Parse(row.Text("deleted_at"));
}

}  // namespace

Result Run(Store& db, std::string_view sql, const Args& args) {
  // The shared_ptr keeps the pool alive until the statement has returned, even if the Store lets
  // go of it meanwhile.
  if (std::shared_ptr<Db> pool = db.SharedDB()) return pool->Run(sql, args);
  Result r;
  r.error = "database not connected";
  WriteLogLine(fmt::format("[{}] [error: {}] {}\n", NowText(), r.error, RenderStatement(sql, args)));
  return r;
}

Result RunText(Store& db, std::string_view sql) {
  if (std::shared_ptr<Db> pool = db.SharedDB()) return pool->RunText(sql);
  // Without a pool, Run makes the error result and its log line; RunWithSetup relies on it in the
  // same way.
  return Run(db, sql);
}

Result RunWithSetup(Store& db, std::string_view setup, std::string_view sql, const Args& args) {
  if (std::shared_ptr<Db> pool = db.SharedDB()) return pool->RunWithSetup(setup, sql, args);
  return Run(db, sql, args);
}

// The parentheses keep an OR inside cond from getting round the deleted_at test, since AND binds
// tighter. The table name makes the column unambiguous in a join, so it must be the name the
// statement uses.
std::string WhereLive(std::string_view table, std::string_view cond) {
  if (cond.empty()) return fmt::format("WHERE `{}`.`deleted_at` IS NULL", table);
  return fmt::format("WHERE ({}) AND `{}`.`deleted_at` IS NULL", cond, table);
}

// An empty condition gives no WHERE at all, which in Update means every row.
std::string Where(std::string_view cond) {
  return cond.empty() ? std::string() : fmt::format("WHERE ({})", cond);
}

bool Update(Store& db, std::string_view table, const Updates& set, const std::string& where, Args where_args) {
  // An UPDATE with an empty SET list is not valid SQL.
  if (set.empty()) return true;
  Args args;
  // Sql fills args while the text is built, so the set's values come before where_args, just as
  // SET comes before WHERE: "SET `name` = ? WHERE (id = ?)" takes the name, then the id.
  std::string sql = fmt::format("UPDATE `{}` SET {} {}", table, set.Sql(&args), where);
  for (Arg& a : where_args) args.push_back(std::move(a));
  return Run(db, sql, args).ok();
}

// The two vectors run in parallel: a column and its value share an index, so they must grow
// together.
void Updates::Set(std::string column, Arg value) {
  columns_.push_back(std::move(column));
  values_.push_back(std::move(value));
}

// An empty value leaves the column as it is; clearing one takes Set. SetIfNotZero treats 0
// likewise.
void Updates::SetIfNotEmpty(std::string column, const std::string& value) {
  if (!value.empty()) Set(std::move(column), value);
}

void Updates::SetIfNotZero(std::string column, std::uint64_t value) {
  if (value != 0) Set(std::move(column), value);
}

std::string Updates::Sql(Args* args) const {
  std::string out;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}` = ?", columns_[i]);
    // Copied, not moved, so the set stays usable after the call.
    args->push_back(values_[i]);
  }
  return out;
}

bool PageClause(std::uint64_t page, std::uint64_t page_size, std::string* clause) {
  // page is unsigned, so page - 1 would wrap round to a huge number. Page 3 of size 8 gives "LIMIT
  // 8 OFFSET 16". On false the clause is left untouched.
  if (page == 0) return false;
  *clause = fmt::format("LIMIT {} OFFSET {}", page_size, page_size * (page - 1));
  return true;
}

// The statement must name its count `n`. No rows count as 0, so a failure has to be told apart by
// the Result itself.
std::uint64_t Count(const Result& r) { return r.rows.empty() ? 0 : r.rows[0].Uint("n"); }

User ReadUser(const Row& row) {
  User u;
  ReadModel(row, u);
  u.name = row.Text("name");
  u.password = row.Text("password");
  u.nickname = row.Text("nickname");
  u.avator = row.Text("avator");
  u.role = static_cast<std::int32_t>(row.Int("role"));
  u.password_change_required = row.Int("password_change_required") != 0;
  u.role_name = row.Text("role_name");
  u.role_id = row.Text("role_id");
  return u;
}

Visitor ReadVisitor(const Row& row) {
  Visitor v;
  ReadModel(row, v);
  v.name = row.Text("name");
  v.avator = row.Text("avator");
  v.source_ip = row.Text("source_ip");
  v.to_id = row.Text("to_id");
  v.visitor_id = row.Text("visitor_id");
  v.status = static_cast<std::uint32_t>(row.Uint("status"));
  v.refer = row.Text("refer");
  v.city = row.Text("city");
  v.client_ip = row.Text("client_ip");
  v.extra = row.Text("extra");
  return v;
}

Message ReadMessage(const Row& row) {
  Message m;
  ReadModel(row, m);
  m.kefu_id = row.Text("kefu_id");
  m.visitor_id = row.Text("visitor_id");
  m.content = row.Text("content");
  m.mes_type = row.Text("mes_type");
  m.status = row.Text("status");
  return m;
}

MessageKefu ReadMessageKefu(const Row& row) {
  MessageKefu m;
  // Fills the inherited part through ReadMessage. create_time is not read here and stays empty
  // until the caller sets it.
  static_cast<Message&>(m) = ReadMessage(row);
  m.visitor_name = row.Text("visitor_name");
  m.visitor_avator = row.Text("visitor_avator");
  m.kefu_name = row.Text("kefu_name");
  m.kefu_avator = row.Text("kefu_avator");
  return m;
}

// Values are matched to members by position, here and in the other braced returns, so they must
// follow the declaration order in models.h; two swapped strings would still compile.
Config ReadConfig(const Row& row) {
  return Config{row.Uint("id"), row.Text("conf_name"), row.Text("conf_key"), row.Text("conf_value"),
                row.Text("user_id")};
}

// items starts empty; the group's replies are added separately.
ReplyGroup ReadReplyGroup(const Row& row) {
  return ReplyGroup{row.Text("id"), row.Text("group_name"), row.Text("user_id"), {}};
}

ReplyItem ReadReplyItem(const Row& row) {
  return ReplyItem{row.Text("id"), row.Text("content"), row.Text("group_id"), row.Text("item_name"),
                   row.Text("user_id")};
}

Role ReadRole(const Row& row) {
  return Role{row.Text("id"), row.Text("name"), row.Text("method"), row.Text("path")};
}

Ipblack ReadIpblack(const Row& row) {
  return Ipblack{row.Uint("id"), row.Text("ip"), row.Text("kefu_id"), LocalTime::Parse(row.Text("create_at"))};
}

About ReadAbout(const Row& row) {
  About a;
  a.id = row.Uint("id");
  a.title_cn = row.Text("title_cn");
  a.title_en = row.Text("title_en");
  a.keywords_cn = row.Text("keywords_cn");
  a.keywords_en = row.Text("keywords_en");
  a.desc_cn = row.Text("desc_cn");
  a.desc_en = row.Text("desc_en");
  a.css_js = row.Text("css_js");
  a.html_cn = row.Text("html_cn");
  a.html_en = row.Text("html_en");
  a.page = row.Text("page");
  return a;
}

}  // namespace models::query
