/*
 * Gives a test process its own database schemas and removes them when it ends. Connection settings
 * come from the environment; CreateExtraSchema makes a schema and records its name, TestSchema
 * fills the main one once, and DbTest empties its tables before each test. A global test
 * environment drops the recorded schemas after the last test, and the first creation also clears
 * leftovers of processes that no longer run.
 */
#include "models_testdb.h"

#include "models/migrations.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace models_test {

namespace {

// CreateExtraSchema adds names and DropSchemas reads and clears them. The function-local static is
// built on first use, so it does not depend on initialisation order.
std::vector<std::string>& CreatedSchemas() {
  static std::vector<std::string> names;
  return names;
}

// A failed connection is recorded as a test failure but still returned as null, so callers have to
// check before using it.
std::shared_ptr<models::Db> OpenQuiet(const common::Mysql& conf) {
  models::DbOptions o = models::DbOptions::From(conf);
  o.log_statements = false;
  std::string error;
  auto db = models::Db::Open(o, &error);
  if (!db) ADD_FAILURE() << "cannot connect to " << conf.Server << ":" << conf.Port << ": " << error;
  return db;
}

std::string SchemaPrefix() {
  const char* name = std::getenv("TARVO_DB_NAME");
  return std::string(name && *name ? name : "tarvo") + "_unit_";
}

// Schemas left behind by runs that were killed.
void DropStale(models::Db& server) {
  models::Result r = server.Run("SELECT SCHEMA_NAME s FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?",
                                {SchemaPrefix() + "%"});
  for (const models::Row& row : r.rows) {
    std::string name = row.Text("s");
    std::string rest = name.substr(SchemaPrefix().size());
    // The digits after the prefix are the process id; strtol stops at the suffix, so "4711_cli"
    // gives 4711. A name without a number there gives 0 and is left alone.
    long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone; EPERM, for example, means it runs under another user, and its schema must stay.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    server.RunText("DROP DATABASE IF EXISTS `" + name + "`");
  }
}

class DropSchemas : public ::testing::Environment {
 public:
  void TearDown() override {
    if (CreatedSchemas().empty()) return;
    // A recorded name implies that ServerSettings() was not null, since CreateExtraSchema returns
    // before recording otherwise.
    auto server = OpenQuiet(*ServerSettings());
    if (!server) return;
    for (const std::string& name : CreatedSchemas()) server->RunText("DROP DATABASE IF EXISTS `" + name + "`");
    CreatedSchemas().clear();
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kDropSchemas =
    ::testing::AddGlobalTestEnvironment(new DropSchemas);

}  // namespace

const common::Mysql* ServerSettings() {
  // Evaluated once, on the first call; later changes to the environment have no effect. An empty
  // variable counts as unset.
  static const std::unique_ptr<common::Mysql> settings = [] {
    const char* host = std::getenv("TARVO_DB_HOST");
    if (!host || !*host) return std::unique_ptr<common::Mysql>();
    auto env = [](const char* name, const char* fallback) {
      const char* v = std::getenv(name);
      return std::string(v && *v ? v : fallback);
    };
    auto s = std::make_unique<common::Mysql>();
    s->Server = host;
    s->Port = env("TARVO_DB_PORT", "3307");
    s->Username = env("TARVO_DB_USER", "tarvo");
    s->Password = env("TARVO_DB_PASSWORD", "");
    return s;
  }();
  return settings.get();
}

std::string RepoFile(const std::string& relative) {
  // Three steps up from tests/unit/models_testdb.cpp is the repository root. The path is the one
  // the compiler was given, so if that was relative, the working directory matters.
  std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(root / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Import(models::Db& db, const std::string& text, char separator, bool trim) {
  std::size_t from = 0;
  // With "a;b" the pieces start at 0 and 2, then from becomes 4 and passes the size 3, which ends
  // the loop. The split knows nothing of SQL quoting, so the separator must not occur inside a
  // literal.
  while (from <= text.size()) {
    std::size_t to = text.find(separator, from);
    if (to == std::string::npos) to = text.size();
    std::string piece = text.substr(from, to - from);
    from = to + 1;
    if (trim) {
      const char* ws = " \t\r\n";
      std::size_t a = piece.find_first_not_of(ws);
      // A piece of nothing but white space becomes empty and is skipped; without trim it would be
      // sent to the server.
      piece = a == std::string::npos ? "" : piece.substr(a, piece.find_last_not_of(ws) - a + 1);
    }
    if (piece.empty()) continue;
    models::Result r = db.RunText(piece);
    if (!r.ok()) return r.error + " in: " + piece.substr(0, 200);
  }
  return "";
}

std::string CreateExtraSchema(const std::string& suffix, common::Mysql* settings) {
  if (!ServerSettings()) return "TARVO_DB_HOST is not set";
  auto server = OpenQuiet(*ServerSettings());
  if (!server) return "cannot connect";
  std::string name = SchemaPrefix() + std::to_string(::getpid()) + suffix;
  // An empty list means this is the process's first schema, so stale ones are looked for only
  // then.
  if (CreatedSchemas().empty()) DropStale(*server);
  // A schema of this name can already exist, from an earlier call with the same suffix or an
  // earlier process with the same id.
  models::Result r = server->RunText("DROP DATABASE IF EXISTS `" + name + "`");
  if (r.ok()) r = server->RunText("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci");
  if (!r.ok()) return r.error;
  // Recorded as soon as the schema exists, so it is dropped at the end even if its import fails
  // later. `settings` is written only on success.
  CreatedSchemas().push_back(name);
  *settings = *ServerSettings();
  settings->Database = name;
  return "";
}

const common::Mysql* TestSchema() {
  static std::once_flag once;
  static std::unique_ptr<common::Mysql> schema;
  // Every early return leaves `schema` null, and the block does not run again, so one failure
  // makes all later calls return null. The pointer is set only after import and migrations have
  // both succeeded.
  std::call_once(once, [] {
    if (!ServerSettings()) return;
    auto s = std::make_unique<common::Mysql>();
    std::string error = CreateExtraSchema("", s.get());
    if (!error.empty()) {
      ADD_FAILURE() << "cannot create the test schema: " << error;
      return;
    }
    auto db = OpenQuiet(*s);
    if (!db) return;
    error = Import(*db, RepoFile("import.sql"), ';', true);
    if (!error.empty()) {
      ADD_FAILURE() << "import.sql: " << error;
      return;
    }
    // Then the shipped migrations, as an install runs them: the models expect their columns.
    const std::string dir = (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "migrations").string();
    models::MigrateOptions options;
    options.after_import = true;
    models::MigrateOutcome migrated = models::MigrateSchema(*s, dir, options, [](const std::string&) {});
    if (!migrated.ok) {
      ADD_FAILURE() << "migrations: " << migrated.error;
      return;
    }
    schema = std::move(s);
  });
  return schema.get();
}

void DbTest::SetUp() {
  TARVO_REQUIRE_DB();
  // The pool is static and shared by all tests on this fixture, whatever alias they use. It comes
  // after the macro, which leaves SetUp when there is no schema to dereference.
  static std::shared_ptr<models::Db> pool = OpenQuiet(*TestSchema());
  ASSERT_TRUE(pool);
  // Logging is off for the fixture's own queries and back on at the end, so a test's log holds
  // only its own statements.
  pool->SetStatementLog(false);
  db = pool;
  store.SetSharedDB(pool);
  // Only tables that ever had a row need emptying; TRUNCATE also restarts their ids at 1.
  models::Result tables = pool->Run(
      "SELECT TABLE_NAME t FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
      "(AUTO_INCREMENT IS NULL OR AUTO_INCREMENT > 1 OR TABLE_ROWS > 0)",
      {TestSchema()->Database});
  ASSERT_TRUE(tables.ok()) << tables.error;
  // A table without an auto-increment column reports NULL there and is emptied each time. Rows
  // seeded by the import go as well, so tests start without accounts or roles.
  for (const models::Row& row : tables.rows) {
    models::Result r = pool->RunText("TRUNCATE TABLE `" + row.Text("t") + "`");
    ASSERT_TRUE(r.ok()) << r.error;
  }
  pool->SetStatementLog(true);
}

}  // namespace models_test
