/*
 * Runs SQL on a pool of MySQL connections that several threads share. Db::Run expands list
 * arguments, then WithConn takes a connection from Acquire, runs the statement and gives the
 * connection back through a Lease. An Outcome tells WithConn whether the connection is still
 * usable and whether a second try is allowed. The pool's mutex guards the idle list, the counters
 * and the dial back-off; dialling, statements and closing happen outside it. A background thread
 * closes idle connections that are expired or surplus.
 */
#include "models/db.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "models/models.h"
#include "models/sqltext.h"
#include "web/thread_name.h"

namespace models {

namespace {

using Clock = std::chrono::steady_clock;

// Prepared statements of one connection by their text, so that a statement
// the server has prepared before costs one round trip instead of three.
class StatementCache {
 public:
  static constexpr std::size_t kMax = 128;

  // Finds nothing left to close after Pool::Close, which clears the cache while the connection
  // still exists.
  ~StatementCache() { Clear(); }
  // The cache keeps ownership of the handle. nullptr means that this connection has yet to prepare
  // the text.
  MYSQL_STMT* Find(const std::string& sql) const {
    auto it = stmts_.find(sql);
    return it == stmts_.end() ? nullptr : it->second;
  }
  // Takes ownership of the handle. With 128 entries held, all of them are closed first, so a
  // handle found earlier must not be used after this call.
  void Keep(const std::string& sql, MYSQL_STMT* st) {
    if (stmts_.size() >= kMax) Clear();  // rare: the set of statement texts is small
    stmts_.emplace(sql, st);
  }
  // After an error its state is unknown: closed and forgotten.
  void Drop(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return;
    mysql_stmt_close(it->second);
    stmts_.erase(it);
  }
  void Clear() {
    for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
    stmts_.clear();
  }

 private:
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
};

// One connection with its session state. While leased it is used by one thread without a lock.
// `used` turns true at the first Release, so false means freshly dialled.
struct Conn {
  MYSQL* mysql = nullptr;
  Clock::time_point opened;
  bool used = false;
  Clock::time_point released;
  StatementCache stmts;
  // The session setting last applied by RunWithSetup: it holds until the
  // connection closes, so the same one is not sent again.
  std::string setup;
};

// A statement the server has prepared before is sent without a prepare
// step, which used to be what found a connection the server had dropped.
// A connection that sat idle this long is pinged first instead.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

// Without a state the general SQLSTATE HY000 is shown, as in "Error 2006 (HY000): ...".
std::string FormatError(unsigned code, const char* state, const char* message) {
  return fmt::format("Error {} ({}): {}", code, state ? state : "HY000", message ? message : "");
}

std::string ConnError(MYSQL* m) {
  return FormatError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

std::string StmtError(MYSQL_STMT* st) {
  return FormatError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Errors after which the connection cannot be used again.
bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an idle connection
      return true;
    default:
      return code == CR_SERVER_LOST_EXTENDED;
  }
}

// The session offset of the process's local time now, as "+hh:mm".
std::string LocalOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes and "+05:30". For -12600 the
  // sign is noted before the value is made positive, and 210 minutes give "-03:30".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

// mysql_library_init must not run on two threads at once, and dials can. call_once lets one thread
// do it while the others wait.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Describes the connection as well as the statement. WithConn needs both flags set before it
// retries, because only then is it certain that the statement had no effect.
struct Outcome {
  Result result;
  bool broken = false;
  bool before_execute = false;  // failed before the statement reached the server
};

// An error before execution on a connection that still works counts as refused: nothing was
// stored. Code 0 stands for an error found on this side, which does not cost the connection.
Outcome Fail(std::string error, unsigned code, bool before_execute) {
  Outcome o;
  o.result.error = std::move(error);
  o.broken = IsConnectionLost(code);
  o.before_execute = before_execute;
  o.result.refused = before_execute && !o.broken;
  return o;
}

Outcome RunStatement(MYSQL_STMT* st, const Args& args);

Outcome RunPrepared(Conn& c, std::string_view sql_view, const Args& args) {
  const std::string sql(sql_view);
  // A connection back in the pool for less than a second skips the ping, as does a new one. A
  // failed ping counts as before_execute, so a lost connection can be replaced by a new one.
  if (c.used && Clock::now() - c.released >= kCheckAfterIdle && mysql_ping(c.mysql) != 0) {
    return Fail(ConnError(c.mysql), mysql_errno(c.mysql), true);
  }
  MYSQL_STMT* st = c.stmts.Find(sql);
  if (!st) {
    st = mysql_stmt_init(c.mysql);
    if (!st) return Fail(ConnError(c.mysql), mysql_errno(c.mysql), true);
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      // The error is copied before the close, which frees the handle that holds it.
      Outcome o = Fail(StmtError(st), mysql_stmt_errno(st), true);
      mysql_stmt_close(st);
      return o;
    }
    // From here on the cache owns the handle, so a failed run has to end in Drop and not in a
    // direct close.
    c.stmts.Keep(sql, st);
  }
  Outcome o = RunStatement(st, args);
  if (o.result.ok()) {
    // Releases the buffered rows but keeps the statement prepared for its next run.
    mysql_stmt_free_result(st);
  } else {
    c.stmts.Drop(sql);
  }
  return o;
}

// Binds the arguments, executes, and copies the whole result out, so that nothing in the Result
// depends on the handle. Column values are fetched as text; NULL becomes an empty optional.
Outcome RunStatement(MYSQL_STMT* st, const Args& args) {
  const std::size_t n = args.size();
  // mysql_stmt_bind_param takes no count and reads one bind per placeholder, so a shorter array
  // would be read past its end.
  if (mysql_stmt_param_count(st) != n) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), n), 0,
                true);
  }
  // Sized once and not resized, because the binds point into the other arrays until the statement
  // has run. The vectors also zero the MYSQL_BIND fields that are not set below.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<unsigned long> lengths(n);
  std::vector<long long> ints(n);
  std::vector<double> doubles(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    const Arg& a = args[i];
    switch (a.kind()) {
      case Arg::Kind::Null:
      case Arg::Kind::List:  // lists are expanded before this point
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::Int:
        ints[i] = a.int_value();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Arg::Kind::Uint:
        // The bits pass through a signed slot and is_unsigned restores their meaning:
        // 18446744073709551615 is held as -1 here but reaches the server unchanged.
        ints[i] = static_cast<long long>(a.uint_value());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case Arg::Kind::Double:
        doubles[i] = a.double_value();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Arg::Kind::Text:
        lengths[i] = static_cast<unsigned long>(a.text().size());
        b.buffer_type = MYSQL_TYPE_STRING;
        // The bind only points at the bytes, so they must stay in place until mysql_stmt_execute
        // returns. MYSQL_BIND has no const buffer for input, hence the cast.
        b.buffer = const_cast<char*>(a.text().data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(st, binds.data()) != 0) {
    return Fail(StmtError(st), mysql_stmt_errno(st), true);
  }
  if (mysql_stmt_execute(st) != 0) {
    // An error the server answered with: the statement (autocommitted) had no effect.
    Outcome o = Fail(StmtError(st), mysql_stmt_errno(st), false);
    o.result.refused = !o.broken;
    return o;
  }

  Outcome out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  // No metadata means that the statement yields no result set, as with INSERT or UPDATE; the
  // counts are then the whole answer.
  if (!meta) {
    out.result.affected = mysql_stmt_affected_rows(st);
    out.result.insert_id = mysql_stmt_insert_id(st);
    return out;
  }
  // Frees the metadata on the error returns below as well as at the end.
  struct MetaFree {
    MYSQL_RES* r;
    ~MetaFree() { mysql_free_result(r); }
  } meta_free{meta};

  const unsigned cols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // The rows share one list of column names.
  auto names = std::make_shared<std::vector<std::string>>();
  for (unsigned i = 0; i < cols; ++i) names->emplace_back(fields[i].name);

  // Buffering the full result on the client gives mysql_stmt_num_rows its count and leaves the
  // connection ready for other commands, such as the fetch of a long column.
  if (mysql_stmt_store_result(st) != 0) return Fail(StmtError(st), mysql_stmt_errno(st), false);

  // Short values arrive in the bound buffers; a longer one is read whole
  // afterwards with mysql_stmt_fetch_column (texts can be many MiB).
  constexpr unsigned long kInline = 256;
  std::vector<MYSQL_BIND> res(cols);
  // One block with 256 bytes per column: column 2 starts at byte 512. Each fetch overwrites the
  // slots, so values are copied out row by row.
  std::vector<char> inline_buf(static_cast<std::size_t>(cols) * kInline);
  std::vector<unsigned long> len(cols);
  std::vector<my_bool> is_null(cols), truncated(cols);
  for (unsigned i = 0; i < cols; ++i) {
    res[i].buffer_type = MYSQL_TYPE_STRING;
    res[i].buffer = inline_buf.data() + static_cast<std::size_t>(i) * kInline;
    res[i].buffer_length = kInline;
    res[i].length = &len[i];
    res[i].is_null = &is_null[i];
    res[i].error = &truncated[i];
  }
  if (cols > 0 && mysql_stmt_bind_result(st, res.data()) != 0) {
    return Fail(StmtError(st), mysql_stmt_errno(st), false);
  }
  out.result.rows.reserve(mysql_stmt_num_rows(st));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED passes as well: it only says that some value did not fit its slot,
    // which is handled per column below.
    if (rc == 1) return Fail(StmtError(st), mysql_stmt_errno(st), false);
    std::vector<std::optional<std::string>> values(cols);
    for (unsigned i = 0; i < cols; ++i) {
      if (is_null[i]) continue;
      // len holds the full length even if only part of the value fitted: 256 bytes are taken from
      // the slot, 257 are fetched again from offset 0.
      if (len[i] <= kInline && !truncated[i]) {
        values[i] = std::string(static_cast<const char*>(res[i].buffer), len[i]);
        continue;
      }
      std::string v(len[i], '\0');
      MYSQL_BIND col{};
      unsigned long got = 0;
      col.buffer_type = MYSQL_TYPE_STRING;
      col.buffer = v.data();
      col.buffer_length = len[i];
      col.length = &got;
      if (mysql_stmt_fetch_column(st, &col, i, 0) != 0) {
        return Fail(StmtError(st), mysql_stmt_errno(st), false);
      }
      if (got < v.size()) v.resize(got);
      values[i] = std::move(v);
    }
    out.result.rows.emplace_back(names, std::move(values));
  }
  out.result.affected = out.result.rows.size();
  return out;
}

Outcome RunQueryText(MYSQL* m, std::string_view sql) {
  // A text statement is never retried once sent, so a dead pooled connection
  // must show before that.
  if (mysql_ping(m) != 0) return Fail(ConnError(m), mysql_errno(m), true);
  if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return Fail(ConnError(m), mysql_errno(m), false);
  }
  Outcome out;
  bool first = true;
  // Every result set is taken off the connection, or its next command would fail as out of sync.
  // Only the first one goes into the Result.
  do {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      if (first) {
        const unsigned cols = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        auto names = std::make_shared<std::vector<std::string>>();
        for (unsigned i = 0; i < cols; ++i) names->emplace_back(fields[i].name);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lens = mysql_fetch_lengths(res);
          std::vector<std::optional<std::string>> values(cols);
          for (unsigned i = 0; i < cols; ++i) {
            // A null pointer is SQL NULL and leaves the optional empty. The length comes from the
            // library because a value may contain zero bytes.
            if (row[i]) values[i] = std::string(row[i], lens[i]);
          }
          out.result.rows.emplace_back(names, std::move(values));
        }
        out.result.affected = out.result.rows.size();
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      // Columns were announced but no result came: the read failed, unlike a statement that has no
      // result set.
      return Fail(ConnError(m), mysql_errno(m), false);
    } else if (first) {
      out.result.affected = mysql_affected_rows(m);
      out.result.insert_id = mysql_insert_id(m);
    }
    first = false;
  } while (mysql_next_result(m) == 0);
  return out;
}

// Accepts 1 to 65535 in plain digits: "3306" passes, while "", "0", "65536", "+80" and "80x" fail
// and leave *port untouched.
bool ParsePort(const std::string& text, unsigned* port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    return false;
  }
  *port = v;
  return true;
}

}  // namespace

// Takes only the address, login and database from the settings; limits, timeouts and logging keep
// the defaults of DbOptions.
DbOptions DbOptions::From(const common::Mysql& conf) {
  DbOptions o;
  o.host = conf.Server;
  o.port = conf.Port;
  o.user = conf.Username;
  o.password = conf.Password;
  o.database = conf.Database;
  return o;
}

struct Db::Pool {
  explicit Pool(DbOptions o) : options(std::move(o)), log(options.log_statements) {}

  const DbOptions options;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<Conn*> idle;  // the most recently returned last
  // Counts idle and leased connections and those being dialled. Acquire compares it with max_open,
  // so each path that gives up a connection must lower it exactly once.
  std::size_t open = 0;
  std::uint64_t opened = 0;
  std::size_t waiting = 0;
  std::uint64_t dial_failures = 0;
  // Dial back-off while the server cannot be reached.
  Clock::time_point dial_after{};
  Clock::duration backoff{};
  std::string dial_error;
  std::atomic<bool> log;
  // The cleaner closes idle connections when they reach their lifetime, so
  // that a quiet pool keeps none longer than that.
  std::condition_variable clean;
  // When the cleaner will next wake by itself; max() means that it waits for a signal. Release
  // wakes it if something falls due earlier.
  Clock::time_point clean_at = Clock::time_point::max();
  bool stopping = false;
  std::thread cleaner;

  bool Expired(const Conn& c) const { return Clock::now() - c.opened >= options.max_lifetime; }
  Clock::time_point ExpiresAt(const Conn& c) const { return c.opened + options.max_lifetime; }

  // Matters only while more than max_idle connections are idle; the others stay until their
  // lifetime ends.
  Clock::time_point SurplusEndsAt(const Conn& c) const { return c.released + options.surplus_idle_time; }

  void CleanLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      std::vector<Conn*> expired;
      clean_at = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      // The list is ordered by return and not by age, so each entry has to be checked.
      for (auto it = idle.begin(); it != idle.end();) {
        if (ExpiresAt(**it) <= now) {
          expired.push_back(*it);
          it = idle.erase(it);
          --open;
        } else {
          clean_at = std::min(clean_at, ExpiresAt(**it));
          ++it;
        }
      }
      // The least recently returned come first: the surplus goes from there.
      while (idle.size() > options.max_idle && SurplusEndsAt(*idle.front()) <= now) {
        expired.push_back(idle.front());
        idle.erase(idle.begin());
        --open;
      }
      if (idle.size() > options.max_idle) clean_at = std::min(clean_at, SurplusEndsAt(*idle.front()));
      if (!expired.empty()) {
        // Closing talks to the server, so it runs without the lock. The idle list may change
        // meanwhile, which is why a new pass starts instead of a wait on the old clean_at.
        lock.unlock();
        for (Conn* c : expired) Close(c);
        freed.notify_all();
        lock.lock();
        continue;
      }
      if (clean_at == Clock::time_point::max()) {
        // Any wake-up, even a spurious one, just leads to another pass.
        clean.wait(lock);
      } else {
        clean.wait_until(lock, clean_at);
      }
    }
  }

  static void Close(Conn* c) {
    // Release passes nullptr for a connection that it kept.
    if (!c) return;
    c->stmts.Clear();  // statements go before their connection
    mysql_close(c->mysql);
    delete c;
  }

  // Connects and sets up the session without touching the pool's counters, which are the caller's
  // task. On failure it returns nullptr with *error set.
  Conn* Dial(std::string* error) {
    InitLibrary();
    unsigned port = 0;
    if (options.host.empty()) {
      *error = "dial tcp: missing address";
      return nullptr;
    }
    if (!ParsePort(options.port, &port)) {
      *error = fmt::format("dial tcp: invalid port \"{}\"", options.port);
      return nullptr;
    }
    MYSQL* m = mysql_init(nullptr);
    if (!m) {
      *error = "mysql_init: out of memory";
      return nullptr;
    }
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned connect_timeout = options.connect_timeout_seconds;
    unsigned io_timeout = options.io_timeout_seconds;
    my_bool off = 0;
    unsigned local_infile = 0;
    // Options have to be set before mysql_real_connect. TCP is forced because the client library
    // would otherwise reach "localhost" through a Unix socket.
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // A silent reconnect would lose the time zone, the prepared statements and the session setting
    // while the Conn still counted on them.
    mysql_options(m, MYSQL_OPT_RECONNECT, &off);
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    const char* db = options.database.empty() ? nullptr : options.database.c_str();
    if (!mysql_real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                            db, port, nullptr, 0)) {
      *error = ConnError(m);
      mysql_close(m);
      return nullptr;
    }
    // NOW() and date-times of this session are the process's local time.
    std::string tz = "SET time_zone = '" + LocalOffset() + "'";
    if (mysql_real_query(m, tz.data(), static_cast<unsigned long>(tz.size())) != 0) {
      *error = ConnError(m);
      mysql_close(m);
      return nullptr;
    }
    auto* c = new Conn;
    c->mysql = m;
    c->opened = Clock::now();
    return c;
  }

  // fresh: skip idle connections (after one of them turned out dead).
  Conn* Acquire(bool fresh, std::string* error) {
    // Expired connections are collected under the lock and closed after it is released.
    std::vector<Conn*> stale;
    Conn* got = nullptr;
    bool dial = false;
    {
      std::unique_lock lock(mu);
      // One deadline covers the whole call, so repeated wake-ups do not extend the wait.
      const Clock::time_point deadline = Clock::now() + options.acquire_timeout;
      for (;;) {
        while (!fresh && !idle.empty()) {
          // Reusing the latest returned connection lets the less needed ones age at the front,
          // where the cleaner removes the surplus.
          Conn* c = idle.back();
          idle.pop_back();
          if (Expired(*c)) {
            stale.push_back(c);
            --open;
            continue;
          }
          got = c;
          break;
        }
        if (got) break;
        if (open < options.max_open) {
          // During back-off callers get the last dial's error at once instead of each waiting for
          // a connect timeout.
          if (Clock::now() < dial_after) {
            *error = dial_error;
            break;
          }
          // The place is taken before the lock is released for the dial, so that other threads
          // cannot go past max_open meanwhile. A failed dial gives it back below.
          ++open;
          ++opened;
          dial = true;
          break;
        }
        ++waiting;
        bool woken = freed.wait_until(lock, deadline) == std::cv_status::no_timeout;
        --waiting;
        // A wake-up does not promise a connection, as another thread may have been faster. The
        // loop then looks again.
        if (!woken && Clock::now() >= deadline) {
          *error = fmt::format("sql: no free connection within {} ms", options.acquire_timeout.count());
          break;
        }
      }
    }
    for (Conn* c : stale) Close(c);
    // The closed connections left places in `open` that waiting threads can now dial for.
    if (!stale.empty()) freed.notify_all();
    if (got || !dial) return got;
    got = Dial(error);
    {
      std::lock_guard lock(mu);
      if (got) {
        backoff = {};
        dial_after = {};
      } else {
        --open;
        --opened;
        ++dial_failures;
        // Failures in a row wait 50, 100, 200, 400 ms and so on, with max_dial_backoff as the cap
        // from the second one on. A success resets the series.
        backoff = backoff == Clock::duration{} ? std::chrono::milliseconds(50)
                                               : std::min<Clock::duration>(backoff * 2, options.max_dial_backoff);
        dial_after = Clock::now() + backoff;
        dial_error = *error;
      }
    }
    if (!got) freed.notify_one();
    return got;
  }

  // Ends a lease: a working connection within its lifetime goes back to the idle list, and any
  // other one is closed and gives up its place.
  void Release(Conn* c, bool broken) {
    c->used = true;
    c->released = Clock::now();
    bool keep = !broken && !Expired(*c);
    bool wake_cleaner = false;
    {
      std::lock_guard lock(mu);
      if (keep) {
        idle.push_back(c);
        // With more than max_idle idle, the front connection may fall due before this one expires.
        // The cleaner is woken only if that is earlier than the time it sleeps until.
        const Clock::time_point due =
            idle.size() > options.max_idle ? std::min(ExpiresAt(*c), SurplusEndsAt(*idle.front())) : ExpiresAt(*c);
        wake_cleaner = due < clean_at;
        // The pool owns it again and another thread may already be using it, so the Close below
        // must get nullptr.
        c = nullptr;
      } else {
        --open;
      }
    }
    // Useful in both cases: a waiter finds either an idle connection or a free place to dial.
    freed.notify_one();
    if (wake_cleaner) clean.notify_one();
    Close(c);
  }

  // A connection taken from the pool for one statement; it goes back when the
  // lease ends, also by an exception (then as broken: its state is unknown).
  class Lease {
   public:
    Lease(Pool& pool, Conn* conn) : pool_(pool), conn_(conn) {}
    ~Lease() { pool_.Release(conn_, broken_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    MYSQL* mysql() const { return conn_->mysql; }
    Conn& conn() const { return *conn_; }
    bool reused() const { return conn_->used; }
    void Done(bool broken) { broken_ = broken; }

   private:
    Pool& pool_;
    Conn* conn_;
    bool broken_ = true;
  };

  // Runs the callback on a leased connection, at most twice. An error from Acquire ends the loop
  // and becomes the error of the Result.
  template <class F>
  Result WithConn(F&& run) {
    Result result;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      // The second attempt asks for a new connection, because others that sat idle may be just as
      // dead.
      Conn* c = Acquire(attempt > 0, &error);
      if (!c) {
        result = Result{};
        result.error = error;
        break;
      }
      Outcome o;
      bool reused;
      {
        Lease lease(*this, c);
        // Read before the lease ends: Release sets `used` and may delete the connection.
        reused = lease.reused();
        o = run(lease.conn());
        lease.Done(o.broken);
      }
      result = std::move(o.result);
      // A pooled connection the server dropped meanwhile: try once on a new one.
      if (o.broken && o.before_execute && reused) continue;
      break;
    }
    return result;
  }

  void Log(Clock::duration took, const Result& r, std::string statement) {
    // Relaxed order is enough, since the flag guards no other data.
    if (!log.load(std::memory_order_relaxed)) return;
    StatementLogEntry e{std::move(statement), std::chrono::duration<double, std::milli>(took).count(), r.affected,
                        r.error};
    // A sink replaces the log line rather than adding to it.
    if (options.log_sink) {
      options.log_sink(e);
      return;
    }
    WriteLogLine(e.error.empty()
                     ? fmt::format("[{}] [{:.3f}ms] [rows:{}] {}\n", NowText(), e.milliseconds, e.rows, e.statement)
                     : fmt::format("[{}] [{:.3f}ms] [error: {}] {}\n", NowText(), e.milliseconds, e.error,
                                   e.statement));
  }
};

Db::Db(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {
  // The thread holds a plain pointer to the Pool, which stays valid because the destructor joins
  // the thread before pool_ is freed.
  pool_->cleaner = std::thread([p = pool_.get()] {
    web::NameThisThread("db-cleaner");
    p->CleanLoop();
  });
}

Db::~Db() {
  {
    std::lock_guard lock(pool_->mu);
    // Set under the lock, so that the cleaner cannot miss it between its check and its wait.
    pool_->stopping = true;
  }
  pool_->clean.notify_all();
  pool_->cleaner.join();
  // After the join the list needs no lock. Leased connections are not in it, so the Db must
  // outlive the calls that run on it.
  for (Conn* c : pool_->idle) Pool::Close(c);
}

// Dials and pings one connection at once, so that wrong settings show here and not at the first
// statement.
std::shared_ptr<Db> Db::Open(DbOptions options, std::string* error) {
  auto pool = std::make_unique<Pool>(std::move(options));
  std::string err;
  Conn* c = pool->Dial(&err);
  if (c && mysql_ping(c->mysql) != 0) {
    err = ConnError(c->mysql);
    Pool::Close(c);
    c = nullptr;
  }
  if (!c) {
    if (error) *error = err;
    return nullptr;
  }
  // Dial leaves the counters alone, so the first connection is entered by hand.
  pool->open = 1;
  pool->opened = 1;
  pool->idle.push_back(c);
  return std::shared_ptr<Db>(new Db(std::move(pool)));
}

Result Db::Run(std::string_view sql, const Args& args) {
  auto start = Clock::now();
  std::string expanded;
  Args flat;
  std::string error;
  Result r;
  // A failed expansion is logged with the original text and returned before a connection is taken.
  if (!ExpandLists(sql, args, &expanded, &flat, &error)) {
    r.error = error;
    pool_->Log(Clock::now() - start, r, RenderStatement(sql, args));
    return r;
  }
  r = pool_->WithConn([&](Conn& c) { return RunPrepared(c, expanded, flat); });
  pool_->Log(Clock::now() - start, r, RenderStatement(expanded, flat));
  return r;
}

// Bypasses the statement cache and the argument handling.
Result Db::RunText(std::string_view sql) {
  auto start = Clock::now();
  Result r = pool_->WithConn([&](Conn& c) { return RunQueryText(c.mysql, sql); });
  pool_->Log(Clock::now() - start, r, RenderTextStatement(sql));
  return r;
}

// A session setting holds only for its own connection, so setup and statement run in one callback
// on the same lease.
Result Db::RunWithSetup(std::string_view setup, std::string_view sql, const Args& args) {
  auto start = Clock::now();
  std::string expanded;
  Args flat;
  Result r;
  if (!ExpandLists(sql, args, &expanded, &flat, &r.error)) {
    pool_->Log(Clock::now() - start, r, RenderStatement(sql, args));
    return r;
  }
  // Kept outside the callback for the log below; a second attempt overwrites what the first one
  // left.
  Result setup_result;
  bool setup_sent = false;
  r = pool_->WithConn([&](Conn& c) {
    MYSQL* m = c.mysql;
    setup_sent = c.setup != setup;
    if (setup_sent) {
      // Forgotten before sending: if the setup fails, the session's state is unknown and the next
      // run has to send it again.
      c.setup.clear();
      if (mysql_real_query(m, setup.data(), static_cast<unsigned long>(setup.size())) != 0) {
        // Nothing of the statement has run: a dead pooled connection is retried.
        Outcome o = Fail(ConnError(m), mysql_errno(m), true);
        setup_result = o.result;
        return o;
      }
      // A result set left unread would make the statement that follows fail as out of sync.
      if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
      c.setup = setup;
      setup_result = Result{};
    }
    return RunPrepared(c, expanded, flat);
  });
  auto took = Clock::now() - start;
  // Both log lines show the same time, which covers setup and statement together.
  if (setup_sent) pool_->Log(took, setup_result, RenderTextStatement(setup));
  pool_->Log(took, r, RenderStatement(expanded, flat));
  return r;
}

PoolStats Db::Stats() const {
  // The lock makes the five numbers belong to one moment.
  std::lock_guard lock(pool_->mu);
  return PoolStats{pool_->open, pool_->idle.size(), pool_->opened, pool_->waiting, pool_->dial_failures};
}

void Db::SetStatementLog(bool on) { pool_->log.store(on); }

}  // namespace models
