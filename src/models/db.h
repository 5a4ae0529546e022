// The MariaDB layer under every query: a connection pool, prepared statements
// with bound arguments, rows of nullable texts, and the statement log.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/mysql.h"

namespace models {

// One bound argument. A secret prints as '***' in the statement log; a list
// expands its "?" to one placeholder per element (for "in (?)").
class Arg {
 public:
  enum class Kind { Null, Int, Uint, Double, Text, List };

  Arg() = default;
  Arg(std::nullptr_t) {}
  template <std::integral T>
  Arg(T v) {
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, bool>) {
      kind_ = Kind::Int;
      int_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      uint_ = static_cast<std::uint64_t>(v);
    }
  }
  Arg(double v) : kind_(Kind::Double), double_(v) {}
  Arg(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}
  Arg(const char* v) : kind_(Kind::Text), text_(v) {}
  Arg(std::string_view v) : kind_(Kind::Text), text_(v) {}

  static Arg List(std::vector<Arg> items);
  static Arg Secret(std::string text);

  Kind kind() const { return kind_; }
  bool secret() const { return secret_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  const std::string& text() const { return text_; }
  const std::vector<Arg>& items() const { return items_; }

 private:
  Kind kind_ = Kind::Null;
  bool secret_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<Arg> items_;
};

using Args = std::vector<Arg>;

inline Arg Secret(std::string text) { return Arg::Secret(std::move(text)); }
Arg TextList(const std::vector<std::string>& texts);

// One result row; columns are looked up by name (the first of that name).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns,
      std::vector<std::optional<std::string>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  bool Has(std::string_view column) const { return Find(column) != nullptr; }
  bool IsNull(std::string_view column) const;
  // "" for NULL or a column the statement did not select.
  std::string Text(std::string_view column) const;
  // 0 for NULL, missing or non-numeric values.
  std::int64_t Int(std::string_view column) const;
  std::uint64_t Uint(std::string_view column) const;

 private:
  const std::optional<std::string>* Find(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<std::optional<std::string>> values_;
};

struct Result {
  std::vector<Row> rows;
  std::uint64_t affected = 0;
  std::uint64_t insert_id = 0;
  std::string error;  // "" on success
  // The database answered the statement with an error: none of it took
  // effect. False on success and when the outcome is unknown (the
  // connection was lost while the statement ran).
  bool refused = false;
  bool ok() const { return error.empty(); }
};

// One entry of the statement log: the statement with its arguments written in.
struct StatementLogEntry {
  std::string statement;
  double milliseconds = 0;
  std::uint64_t rows = 0;
  std::string error;
};

struct DbOptions {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::size_t max_idle = 10;
  std::size_t max_open = 100;
  // Idle connections above max_idle are closed once they sat unused this
  // long, not at once: a burst that needs a few more than max_idle would
  // otherwise dial (and prepare its statements) anew every few statements.
  std::chrono::milliseconds surplus_idle_time = std::chrono::seconds(2);
  // A connection is closed and replaced once it is this old.
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(59);
  // How long a statement waits for a connection when all max_open are busy.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(10);
  // After a failed dial, statements that need a new connection fail at once
  // for a while (from 50 ms, doubling up to this) instead of dialling anew;
  // the first dial that succeeds ends it.
  std::chrono::milliseconds max_dial_backoff = std::chrono::seconds(2);
  unsigned connect_timeout_seconds = 10;
  unsigned io_timeout_seconds = 60;
  bool log_statements = true;
  // Receives the entries instead of standard output when set.
  std::function<void(const StatementLogEntry&)> log_sink;

  static DbOptions From(const common::Mysql& conf);
};

struct PoolStats {
  std::size_t open = 0;     // idle + in use
  std::size_t idle = 0;
  std::uint64_t opened = 0;  // connections made over the pool's life
  std::size_t waiting = 0;   // statements waiting for a free connection
  std::uint64_t dial_failures = 0;
};

class Db {
 public:
  // Makes one connection and pings it; nullptr and the error text on failure.
  static std::shared_ptr<Db> Open(DbOptions options, std::string* error);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A prepared statement; every "?" takes the next argument.
  Result Run(std::string_view sql, const Args& args = {});
  // A statement as text with no arguments (DDL, imports, SET).
  Result RunText(std::string_view sql);
  // The text statement `setup` (a session setting), then the prepared `sql`,
  // both on one connection: the setting applies to the statement it is for.
  Result RunWithSetup(std::string_view setup, std::string_view sql, const Args& args = {});

  PoolStats Stats() const;
  void SetStatementLog(bool on);

 private:
  struct Pool;
  explicit Db(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Thrown by Connect when the database cannot be reached.
class ConnectError : public std::runtime_error {
 public:
  ConnectError() : std::runtime_error("数据库连接失败!") {}
};

class Store;

// Opens a pool from config/mysql.json and makes it the Store's SharedDB. On
// failure the reason goes to the plain process log, ConnectError is thrown and
// the previous pool stays.
void Connect(Store& db);
void Connect(Store& db, const common::Mysql& conf);

// Runs one statement without arguments on the Store's pool; the error text, "" on success.
std::string Execute(Store& db, const std::string& sql);

}  // namespace models
