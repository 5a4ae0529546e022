/*
 * Stores chat messages through a prepared statement and measures how fast several threads can do
 * so at once. The MessageInserter constructor connects and prepares; Insert then binds fresh
 * values and executes, and refuses when that set-up failed. RunInsertReference gives each thread
 * its own inserter and leaves the measured window, the sums and the printing to RunClosedLoop.
 */
#include "wsload/insert_reference.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>

#include "wsload/measure.h"

namespace wsload {

namespace {

// The statement the server runs for every stored chat message.
constexpr const char* kInsert =
    "INSERT INTO `message` (`created_at`,`updated_at`,`deleted_at`,`kefu_id`,`visitor_id`,`content`,`mes_type`,"
    "`status`) VALUES (?,?,NULL,?,?,?,?,'unread')";

// A variable that is set but empty counts as unset and yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

}  // namespace

MessageInserter::MessageInserter(const std::string& schema) {
  // The library's first set-up must not run on several threads at once.
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  db_ = mysql_init(nullptr);
  const std::string host = Env("TARVO_DB_HOST", "127.0.0.1"), user = Env("TARVO_DB_USER", "tarvo"),
                    password = Env("TARVO_DB_PASSWORD", "");
  const unsigned port = static_cast<unsigned>(std::atoi(Env("TARVO_DB_PORT", "3307").c_str()));
  if (!mysql_real_connect(db_, host.c_str(), user.c_str(), password.c_str(), schema.c_str(), port, nullptr, 0)) {
    error_ = mysql_error(db_);
    // stmt_ is still null and ready_ false here, so Insert returns false and the destructor skips
    // the statement.
    return;
  }
  mysql_set_character_set(db_, "utf8mb4");
  stmt_ = mysql_stmt_init(db_);
  if (mysql_stmt_prepare(stmt_, kInsert, std::strlen(kInsert)) != 0) {
    error_ = mysql_stmt_error(stmt_);
    return;
  }
  ready_ = true;
}

MessageInserter::~MessageInserter() {
  if (stmt_) mysql_stmt_close(stmt_);
  mysql_close(db_);
}

bool MessageInserter::Insert(const std::string& kefu, const std::string& visitor, const std::string& content) {
  if (!ready_) return false;
  const std::string now = NowText(), type = "visitor";
  // The order follows the question marks in kInsert: created_at, updated_at, kefu_id, visitor_id,
  // content, mes_type. deleted_at and status are fixed in the statement text and take no slot.
  const std::string* values[] = {&now, &now, &kefu, &visitor, &content, &type};
  MYSQL_BIND bind[6];
  unsigned long lengths[6];
  std::memset(bind, 0, sizeof bind);
  for (int i = 0; i < 6; ++i) {
    lengths[i] = values[i]->size();
    bind[i].buffer_type = MYSQL_TYPE_STRING;
    bind[i].buffer = const_cast<char*>(values[i]->data());
    bind[i].buffer_length = lengths[i];
    bind[i].length = &lengths[i];
  }
  // bind points into this call's strings and lengths, so binding is repeated for each row and
  // those locals must live until the execute returns.
  if (mysql_stmt_bind_param(stmt_, bind) != 0 || mysql_stmt_execute(stmt_) != 0) {
    error_ = mysql_stmt_error(stmt_);
    return false;
  }
  return true;
}

int RunInsertReference(const std::string& schema, int concurrency, double seconds, const std::vector<Watched>& watched) {
  std::atomic<long> seq{0};
  return RunClosedLoop("ws_reference insert", "insert", "rows", concurrency, seconds,
                       [&](int index, std::int64_t deadline, LoopFigures& f) {
                         // Connecting inside the thread's body starts the set-up in the warm-up
                         // second, ahead of the measured window.
                         MessageInserter inserter(schema);
                         if (!inserter.Error().empty()) {
                           f.error = inserter.Error();
                           return;
                         }
                         const std::string kefu = "admin", visitor = "bench-ref-" + std::to_string(index);
                         while (NowNs() < deadline) {
                           // One counter serves all threads, so contents differ across a run while
                           // the visitor is fixed per thread: thread 2 may write bench-m-7 as
                           // bench-ref-2.
                           const std::string content = "bench-m-" + std::to_string(seq++);
                           std::int64_t t0 = NowNs();
                           if (!inserter.Insert(kefu, visitor, content)) {
                             ++f.failures;
                             if (f.error.empty()) f.error = inserter.Error();
                             // A failed row adds no latency, and the thread goes straight on to a
                             // new one until the deadline.
                             continue;
                           }
                           f.Answered(t0);
                         }
                       },
                       watched);
}

}  // namespace wsload
