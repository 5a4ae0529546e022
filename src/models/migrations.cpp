/*
 * Brings a database schema up to date from numbered SQL files. MigrateSchema loads and checks all
 * files, opens a pool of one connection and hands over to Migrate, which takes a named lock, reads
 * the recorded versions, plans, and applies what is pending in version order. The lock belongs to
 * that one connection, so it is checked again before each migration statement and once more while
 * recording. A migration is recorded with its checksum only after its last statement succeeded,
 * and the first failure ends the run.
 */
#include "models/migrations.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "models/sqltext.h"
#include "tools/file.h"
#include "tools/hash.h"

namespace models {
namespace {

// Lock names are server-wide: one per schema, so that the schemas of one
// server migrate apart. Names are limited to 64 characters, schema names too.
constexpr std::string_view kLockName = "CONCAT('tarvo-migrate-', MD5(DATABASE()))";

std::size_t LineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Calls visit(offset, in_code) for every byte of `sql`; bytes of quoted texts,
// quoted names and comments are not code. Returns the offset of a quote left
// open at the end, or npos.
template <class Visit>
std::size_t ScanSql(std::string_view sql, Visit&& visit) {
  // A state machine over single bytes. Where a state handles a pair, it visits both bytes and
  // moves i past the second, so each offset is visited exactly once and in order.
  enum class State { kCode, kQuoted, kLineComment, kBlockComment } state = State::kCode;
  char quote = 0;
  std::size_t opened = 0;
  const std::size_t n = sql.size();
  auto next_is = [&](std::size_t i, char c) { return i + 1 < n && sql[i + 1] == c; };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    switch (state) {
      case State::kCode:
        if (c == '\'' || c == '"' || c == '`') {
          state = State::kQuoted;
          quote = c;
          opened = i;
        } else if (c == '#' || (c == '-' && next_is(i, '-') &&
                                (i + 2 == n || std::isspace(static_cast<unsigned char>(sql[i + 2]))))) {
          // MySQL takes "--" as a comment only when whitespace or the end of the text follows, so
          // "5--3" stays code.
          state = State::kLineComment;
        } else if (c == '/' && next_is(i, '*')) {
          state = State::kBlockComment;
          visit(i++, false);
        } else {
          visit(i, true);
          // Skips the shared visit below, which marks the byte that opens a quote or comment as
          // not code.
          continue;
        }
        visit(i, false);
        break;
      case State::kQuoted:
        visit(i, false);
        // A backslash escapes the next byte in texts but not in backticked names, so 'it\'s' stays
        // one text. A doubled quote, as in 'it''s', needs no case of its own: it closes the text
        // and opens it again with no code between.
        if (c == '\\' && quote != '`' && i + 1 < n) {
          visit(++i, false);
        } else if (c == quote) {
          state = State::kCode;
        }
        break;
      case State::kLineComment:
        visit(i, false);
        if (c == '\n') state = State::kCode;
        break;
      case State::kBlockComment:
        visit(i, false);
        if (c == '*' && next_is(i, '/')) {
          visit(++i, false);
          state = State::kCode;
        }
        break;
    }
  }
  // Only an open quote is reported; a text that ends inside a comment gives npos.
  return state == State::kQuoted ? opened : std::string_view::npos;
}

// False for a piece made only of whitespace and comments, such as a remark after the last ";".
bool HasCode(std::string_view sql) {
  bool code = false;
  ScanSql(sql, [&](std::size_t i, bool in_code) {
    if (in_code && !std::isspace(static_cast<unsigned char>(sql[i]))) code = true;
  });
  return code;
}

// "0002_message_unread_index.sql" gives 2 and "message_unread_index".
bool ParseFileName(std::string_view base, unsigned* version, std::string* name) {
  constexpr std::string_view kSuffix = ".sql";
  if (!base.ends_with(kSuffix)) return false;
  base.remove_suffix(kSuffix.size());
  const std::size_t bar = base.find('_');
  // Refuses "_name.sql", "0002.sql" and "0002_.sql": both the number and the name must be there.
  if (bar == 0 || bar == std::string_view::npos || bar + 1 == base.size()) return false;
  const std::string_view digits = base.substr(0, bar);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Reads base 10, so leading zeros do not matter; a number too large for unsigned is refused
  // through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  const std::string_view rest = base.substr(bar + 1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      })) {
    return false;
  }
  *name = std::string(rest);
  return true;
}

std::string Label(unsigned version, std::string_view name) { return fmt::format("{:04} {}", version, name); }

// Holds the migration lock from a successful Take until destruction, which releases it on
// whichever path the caller returns. The Db must outlive it.
class LockHolder {
 public:
  explicit LockHolder(Db& db) : db_(db) {}
  ~LockHolder() {
    // The server releases a lock only for the connection that holds it, so on a replaced
    // connection this statement releases nothing.
    if (held_) db_.Run(fmt::format("SELECT RELEASE_LOCK({}) AS released", kLockName));
  }

  bool Take(unsigned wait_seconds, const std::function<void(const std::string&)>& say, std::string* error) {
    const std::string sql = fmt::format("SELECT GET_LOCK({}, ?) AS got", kLockName);
    // The first try waits 0 seconds, just to learn whether a wait has to be announced. GET_LOCK
    // gives 1 when the lock is taken, 0 on a timeout and NULL on an error, which Int reads as 0.
    Result r = db_.Run(sql, {0});
    if (r.ok() && !r.rows.empty() && r.rows[0].Int("got") != 1) {
      say("Another process is migrating this database: waiting for it to finish");
      r = db_.Run(sql, {wait_seconds});
    }
    if (!r.ok()) {
      *error = "Could not take the migration lock: " + r.error;
      return false;
    }
    if (r.rows.empty() || r.rows[0].Int("got") != 1) {
      *error = fmt::format("Another process has held the migration lock for over {} s: not migrating", wait_seconds);
      return false;
    }
    held_ = true;
    return true;
  }

  // Every statement goes to the one connection of the pool; should it have
  // been replaced meanwhile (a lost connection), the lock went with it.
  bool StillHeld() {
    // IS_USED_LOCK gives the id of the holding connection, or NULL when the lock is free. The
    // comparison is then NULL too and reads as 0, so a free lock counts as lost.
    Result r = db_.Run(fmt::format("SELECT IS_USED_LOCK({}) = CONNECTION_ID() AS mine", kLockName));
    return r.ok() && !r.rows.empty() && r.rows[0].Int("mine") == 1;
  }

 private:
  Db& db_;
  bool held_ = false;
};

// The primary key keeps a version from being recorded twice, and 64 characters hold a SHA-256 in
// hex.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `schema_migration` (\n"
    "  `version` int unsigned NOT NULL,\n"
    "  `name` varchar(255) NOT NULL DEFAULT '',\n"
    "  `checksum` char(64) NOT NULL DEFAULT '',\n"
    "  `applied_at` datetime NOT NULL,\n"
    "  PRIMARY KEY (`version`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci";

// Runs one migration's statements and records it; the reason on failure.
std::string Apply(Db& db, LockHolder& lock, const Migration& m) {
  const std::size_t count = m.statements.size();
  for (std::size_t i = 0; i < count; ++i) {
    // MySQL commits most schema changes at once, so they cannot be rolled back. Going on without
    // the lock could mix these statements with those of another process.
    if (!lock.StillHeld()) return "the connection holding the migration lock was lost";
    Result r = db.RunText(m.statements[i]);
    if (!r.ok()) {
      return fmt::format("statement {} of {} failed: {}\n  {}", i + 1, count, r.error,
                         RenderTextStatement(m.statements[i]));
    }
  }
  // Checks the lock within the insert itself, leaving no gap between check and record. If this
  // connection no longer holds it, the SELECT yields no row and affected is 0.
  Result r = db.Run(fmt::format("INSERT INTO `schema_migration` (`version`, `name`, `checksum`, `applied_at`) "
                                "SELECT ?, ?, ?, NOW() FROM DUAL WHERE IS_USED_LOCK({}) = CONNECTION_ID()",
                                kLockName),
                    {m.version, m.name, m.checksum});
  if (!r.ok()) return "recording it failed: " + r.error;
  if (r.affected != 1) return "the connection holding the migration lock was lost before it was recorded";
  return "";
}

}  // namespace

// Fills *out only on success; each failure puts its reason in *error. The text is checked before
// it is split, because the split cuts at every ";" without regard to quotes.
bool ParseMigration(const std::string& file, std::string_view text, Migration* out, std::string* error) {
  const std::string base = std::filesystem::path(file).filename().string();
  Migration m;
  if (!ParseFileName(base, &m.version, &m.name)) {
    *error = fmt::format("{}: a migration is named NUMBER_NAME.sql, such as 0002_message_unread_index.sql", file);
    return false;
  }
  if (m.version < 2) {
    *error = fmt::format("{}: version 1 is the schema of import.sql; migrations start at 2", file);
    return false;
  }
  std::size_t hidden = std::string_view::npos;
  const std::size_t open = ScanSql(text, [&](std::size_t i, bool in_code) {
    // Keeps the first offset only, so that the error names the first line to look at.
    if (!in_code && text[i] == ';' && hidden == std::string_view::npos) hidden = i;
  });
  if (hidden != std::string_view::npos) {
    *error = fmt::format("{} line {}: a \";\" inside a quoted text or a comment; statements are cut at every \";\"",
                         file, LineAt(text, hidden));
    return false;
  }
  // An open quote swallows the rest of the text, so a ";" after it has already been reported
  // above. This is reached only when none follows.
  if (open != std::string_view::npos) {
    *error = fmt::format("{} line {}: a quote that is not closed", file, LineAt(text, open));
    return false;
  }
  for (std::string& statement : SplitSqlStatements(text)) {
    if (HasCode(statement)) m.statements.push_back(std::move(statement));
  }
  if (m.statements.empty()) {
    *error = fmt::format("{}: no statement", file);
    return false;
  }
  m.file = file;
  // Covers the whole text, comments and spacing included: editing just a comment of an applied
  // migration makes PlanMigrations refuse it.
  m.checksum = tools::Sha256Hex(text);
  *out = std::move(m);
  return true;
}

bool LoadMigrations(const std::string& dir, std::vector<Migration>* out, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *error = fmt::format("Cannot read the migrations in {}/: {}", dir, ec.message());
    return false;
  }
  // Directory order is unspecified. The map sorts by version, which the gap check below and
  // known.back() in PlanMigrations rely on.
  std::map<unsigned, Migration> by_version;
  for (const fs::directory_entry& entry : it) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".sql") continue;
    // Cleared so that an older error is not reported; if it is still 0 after a failed read, the
    // path was not a regular file.
    errno = 0;
    const std::optional<std::string> text = tools::ReadRegularFile(path);
    if (!text) {
      *error = fmt::format("read {}: {}", path, errno != 0 ? std::strerror(errno) : "not a regular file");
      return false;
    }
    Migration m;
    if (!ParseMigration(path, *text, &m, error)) return false;
    // Copied out because m is moved into the map on the next line.
    const unsigned version = m.version;
    if (auto [at, added] = by_version.emplace(version, std::move(m)); !added) {
      *error = fmt::format("{} and {} have the same version", at->second.file, path);
      return false;
    }
  }
  unsigned expected = 2;
  for (auto& [version, m] : by_version) {
    // Versions 2, 3 and 5 fail at 5, with 0004 named as missing. A directory without .sql files
    // passes and gives an empty list.
    if (version != expected) {
      *error = fmt::format("{}: version {:04} is missing before it", m.file, expected);
      return false;
    }
    ++expected;
  }
  // *out is replaced only once every file has passed.
  out->clear();
  for (auto& [version, m] : by_version) out->push_back(std::move(m));
  return true;
}

bool ReadSchemaState(Db& db, SchemaState* out, std::string* error) {
  // Asks information_schema, so a missing table is an answer and not an error. The alias fixes the
  // column name, whose case differs between servers while Row compares names exactly.
  Result tables = db.Run(
      "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name IN (?)",
      {TextList({"message", kMigrationTable})});
  if (!tables.ok()) {
    *error = tables.error;
    return false;
  }
  SchemaState state;
  bool recorded = false;
  for (const Row& row : tables.rows) {
    // Either table is enough to count as installed, schema_migration alone included.
    state.installed = true;
    if (row.Text("t") == kMigrationTable) recorded = true;
  }
  // Without the table, applied stays empty and the call still succeeds, as before the first
  // migration.
  if (recorded) {
    Result r = db.Run(
        "SELECT `version`, `name`, `checksum`, DATE_FORMAT(`applied_at`, '%Y-%m-%d %H:%i:%s') AS applied_at "
        "FROM `schema_migration` ORDER BY `version`");
    if (!r.ok()) {
      *error = r.error;
      return false;
    }
    for (const Row& row : r.rows) {
      state.applied.push_back({static_cast<unsigned>(row.Uint("version")), row.Text("name"), row.Text("checksum"),
                               row.Text("applied_at")});
    }
  }
  *out = std::move(state);
  return true;
}

MigrationPlan PlanMigrations(const std::vector<Migration>& known, const SchemaState& state) {
  MigrationPlan plan;
  // With no files the newest known version is 1, the schema of import.sql.
  const unsigned newest_known = known.empty() ? 1 : known.back().version;
  for (const AppliedMigration& a : state.applied) {
    auto it = std::find_if(known.begin(), known.end(), [&](const Migration& m) { return m.version == a.version; });
    if (it == known.end()) {
      plan.refusal = fmt::format(
          "The database schema is newer than this tarvo: it has migration {} (applied {}), and this tarvo "
          "knows migrations up to {:04} only. Run the tarvo release that brought that migration, or restore the "
          "backup taken before the upgrade",
          Label(a.version, a.name), a.applied_at, newest_known);
      return plan;
    }
    if (it->checksum != a.checksum) {
      plan.refusal = fmt::format(
          "Migration {} changed after it was applied on {}: {} no longer has the checksum recorded then. A "
          "migration that ran must stay as it was: restore the file and put the change in a new migration",
          Label(a.version, a.name), a.applied_at, it->file);
      return plan;
    }
  }
  for (const Migration& m : known) {
    const bool applied = std::any_of(state.applied.begin(), state.applied.end(),
                                     [&](const AppliedMigration& a) { return a.version == m.version; });
    // Points into `known`, which must stay alive and unchanged while the plan is used. Files 2, 3
    // and 4 with 2 recorded leave 3 and 4, in that order.
    if (!applied) plan.pending.push_back(&m);
  }
  return plan;
}

MigrateOutcome Migrate(Db& db, const std::vector<Migration>& known, const MigrateOptions& options,
                       const std::function<void(const std::string&)>& say) {
  MigrateOutcome out;
  LockHolder lock(db);
  if (!lock.Take(options.lock_wait_seconds, say, &out.error)) return out;

  if (options.after_import) {
    // Without the old records every known migration is pending again. This has to come before
    // ReadSchemaState, which would otherwise still find them.
    if (Result r = db.RunText("DROP TABLE IF EXISTS `schema_migration`"); !r.ok()) {
      out.error = "Could not reset the migration table: " + r.error;
      return out;
    }
  }
  SchemaState state;
  // Read only under the lock: what another process applied while this one waited is recorded by
  // now and is not run twice.
  if (!ReadSchemaState(db, &state, &out.error)) {
    out.error = "Could not read the schema version: " + out.error;
    return out;
  }
  // An empty database is a success, not a failure. Returning before the migration table is created
  // matters, since that table alone would make the next run take the schema as installed.
  if (!state.installed) {
    out.ok = true;
    out.not_installed = true;
    return out;
  }
  if (Result r = db.RunText(kCreateTable); !r.ok()) {
    out.error = "Could not create the migration table: " + r.error;
    return out;
  }
  const MigrationPlan plan = PlanMigrations(known, state);
  if (!plan.refusal.empty()) {
    out.error = plan.refusal;
    return out;
  }
  // The highest recorded version, so a failure in the first pending migration can still say where
  // the schema stands.
  for (const AppliedMigration& a : state.applied) out.version = std::max(out.version, a.version);
  for (const Migration* m : plan.pending) {
    const auto start = std::chrono::steady_clock::now();
    if (std::string failure = Apply(db, lock, *m); !failure.empty()) {
      out.error = fmt::format(
          "Migration {} ({}): {}\nIt is not recorded, and statements of it before the failed one may have run; "
          "the schema stays at version {}",
          Label(m->version, m->name), m->file, failure, out.version);
      return out;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    say(fmt::format("Applied migration {} in {} ms", Label(m->version, m->name), took.count()));
    out.applied.push_back(m->version);
    // Advances only after Apply has recorded the migration: if 3 succeeds and 4 fails, the error
    // says version 3 and applied holds 3.
    out.version = m->version;
  }
  out.ok = true;
  return out;
}

std::shared_ptr<Db> OpenMigrationDb(const common::Mysql& conf, std::string* error) {
  DbOptions options = DbOptions::From(conf);
  // One connection, kept for up to a day instead of 59 seconds, because replacing it would drop
  // the lock. The I/O timeout is a day too, 86400 seconds, as altering a large table can keep a
  // statement silent for a long time.
  options.max_open = 1;
  options.max_idle = 1;
  options.max_lifetime = std::chrono::hours(24);
  options.io_timeout_seconds = 24 * 3600;
  options.log_statements = false;
  return Db::Open(std::move(options), error);
}

MigrateOutcome MigrateSchema(const common::Mysql& conf, const std::string& dir, const MigrateOptions& options,
                             const std::function<void(const std::string&)>& say) {
  MigrateOutcome out;
  std::vector<Migration> known;
  // Files are checked before connecting, so a bad file stops the run before the database is
  // touched.
  if (!LoadMigrations(dir, &known, &out.error)) return out;
  std::shared_ptr<Db> db = OpenMigrationDb(conf, &out.error);
  if (!db) {
    out.error = "Could not connect to the database to migrate it: " + out.error;
    return out;
  }
  return Migrate(*db, known, options, say);
}

}  // namespace models
