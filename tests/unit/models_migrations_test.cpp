/*
 * Checks schema migrations in three steps: parsing one file's text, loading a directory of files,
 * and running the result on a database. Parsing turns a file name and its text into a version, a
 * name, a checksum and a list of statements; loading puts these in version order and refuses gaps
 * and repeats. Migrate then compares them with the records in schema_migration, runs what is not
 * yet recorded and reports each step through a callback. Only the last group of tests needs a
 * database, and it starts from the tables of import.sql as version 1.
 */
#include "models/migrations.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models_testdb.h"

namespace {

using Texts = std::vector<std::string>;

TEST(MigrationFile, StatementsAreCutOnlyWhereTheCutIsSafe) {
  struct Case {
    const char* file;
    std::string text;
    Texts statements;  // empty: refused, with `refusal` in the reason
    const char* refusal = "";
  };
  const Case cases[] = {
      {"0002_a.sql", "-- why\nCREATE INDEX i ON t (a);\n", {"-- why\nCREATE INDEX i ON t (a)"}},
      {"0002_a.sql", "ALTER TABLE t ADD c int;\n-- the end\n", {"ALTER TABLE t ADD c int"}},
      {"0002_a.sql", "CREATE TABLE a (id int);\n/* both\n*/ ; \nCREATE TABLE b (id int)",
       {"CREATE TABLE a (id int)", "CREATE TABLE b (id int)"}},
      {"0002_a.sql", "ALTER TABLE t ADD c varchar(9) DEFAULT 'it''s'", {"ALTER TABLE t ADD c varchar(9) DEFAULT 'it''s'"}},
      {"0002_a.sql", "SELECT 3--1;", {"SELECT 3--1"}},
      {"0002_a.sql", "ALTER TABLE t ADD c varchar(9) DEFAULT 'a;b';", {}, "line 1: a \";\" inside a quoted text"},
      {"0002_a.sql", "SELECT 1;\nALTER TABLE t ADD c varchar(9) DEFAULT 'a\\';b';", {}, "line 2: a \";\""},
      {"0002_a.sql", "ALTER TABLE `a;b` ADD c int", {}, "line 1: a \";\""},
      {"0002_a.sql", "-- first; second\nSELECT 1", {}, "line 1: a \";\" inside a quoted text or a comment"},
      {"0002_a.sql", "SELECT 1 /* one;\n two */", {}, "line 1: a \";\""},
      {"0002_a.sql", "SELECT 1;\n\nSELECT 'open", {}, "line 3: a quote that is not closed"},
      {"0002_a.sql", "-- nothing here\n;\n", {}, "no statement"},
      {"0001_base.sql", "SELECT 1", {}, "migrations start at 2"},
      {"2_a.txt", "SELECT 1", {}, "NUMBER_NAME.sql"},
      {"x2_a.sql", "SELECT 1", {}, "NUMBER_NAME.sql"},
      {"0002.sql", "SELECT 1", {}, "NUMBER_NAME.sql"},
      {"0002_a b.sql", "SELECT 1", {}, "NUMBER_NAME.sql"},
  };
  for (const Case& c : cases) {
    models::Migration m;
    std::string error;
    const bool ok = models::ParseMigration(std::string("migrations/") + c.file, c.text, &m, &error);
    // Adds the file and text of the case to any failure below, as all cases share the same checks.
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    if (c.statements.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      // Every refusal must name the file, since the reason may be read far from the directory it
      // came from.
      EXPECT_NE(error.find(c.file), std::string::npos) << error;
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(m.statements, c.statements);
    }
  }

  models::Migration a, b;
  std::string error;
  ASSERT_TRUE(models::ParseMigration("migrations/0012_add_tags.sql", "SELECT 1", &a, &error));
  // Differs from the text above by one trailing blank, which is enough to change the checksum.
  ASSERT_TRUE(models::ParseMigration("migrations/0012_add_tags.sql", "SELECT 1 ", &b, &error));
  // The leading zeros do not make the number octal: 0012 is version 12, not 10.
  EXPECT_EQ(a.version, 12u);
  EXPECT_EQ(a.name, "add_tags");
  EXPECT_EQ(a.checksum.size(), 64u);
  EXPECT_NE(a.checksum, b.checksum) << "a changed byte changes the checksum";
}

// Gives each test an empty directory to fill with migration files, and removes it afterwards.
class MigrationDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests within one process
    // share the path, so leftovers are removed before the directory is made.
    dir = std::filesystem::temp_directory_path() / ("tarvo-migrations-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next Load reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  // Returns "" on success and the reason otherwise, so that one comparison checks both.
  std::string Load(std::vector<models::Migration>* out) {
    std::string error;
    return models::LoadMigrations(dir.string(), out, &error) ? "" : error;
  }
  std::filesystem::path dir;
};

TEST_F(MigrationDir, LoadsInVersionOrderAndRefusesGapsRepeatsAndStrayNames) {
  // Written with the higher version first, so the order checked below has to come from the version
  // numbers.
  Write("0003_b.sql", "SELECT 3");
  Write("0002_a.sql", "SELECT 2");
  Write("README.md", "not a migration");
  std::vector<models::Migration> m;
  ASSERT_EQ(Load(&m), "");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].version, 2u);
  EXPECT_EQ(m[1].name, "b");

  // With 2, 3 and 5 present, 4 is the gap; writing 0004 next closes it.
  Write("0005_d.sql", "SELECT 5");
  EXPECT_NE(Load(&m).find("version 0004 is missing"), std::string::npos);
  Write("0004_c.sql", "SELECT 4");
  EXPECT_EQ(Load(&m), "");
  // Versions are compared as numbers, so 04 repeats 0004 although the names differ.
  Write("04_again.sql", "SELECT 4");
  EXPECT_NE(Load(&m).find("have the same version"), std::string::npos);
  std::filesystem::remove(dir / "04_again.sql");
  // README.md was passed over above, but a .sql file with a wrong name is an error: skipping it
  // could leave a change out unnoticed.
  Write("0006-e.sql", "SELECT 6");
  EXPECT_NE(Load(&m).find("NUMBER_NAME.sql"), std::string::npos) << "a misnamed file is not skipped";
  std::filesystem::remove(dir / "0006-e.sql");
  EXPECT_EQ(Load(&m), "");
  // The vector has been through several loads and still holds just versions 2 to 5, so a load
  // replaces the contents and does not add to them.
  EXPECT_EQ(m.size(), 4u);

  std::filesystem::remove_all(dir);
  EXPECT_NE(Load(&m).find("Cannot read the migrations"), std::string::npos);
}

// A schema of version 1 made from import.sql, and the one-connection pool that
// migrates it.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_DB();
    // Comes before the pool is opened because it fills in the settings that OpenMigrationDb
    // connects with.
    ASSERT_EQ(models_test::CreateExtraSchema("_migrate", &settings), "");
    std::string error;
    db = models::OpenMigrationDb(settings, &error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(models_test::Import(*db, models_test::RepoFile("import.sql"), ';', true), "");
  }

  // Uses EXPECT_TRUE because a fatal ASSERT returns without a value and so cannot stand in a
  // function that returns one. After a bad text the test goes on with whatever was parsed.
  models::Migration Make(const std::string& file, const std::string& text) {
    models::Migration m;
    std::string error;
    EXPECT_TRUE(models::ParseMigration(file, text, &m, &error)) << error;
    return m;
  }

  // Clears lines first, so they hold the progress messages of the latest run only.
  models::MigrateOutcome Run(const std::vector<models::Migration>& known, models::MigrateOptions options = {}) {
    lines.clear();
    return models::Migrate(*db, known, options, [this](const std::string& line) { lines.push_back(line); });
  }

  // One entry for each recorded migration, version then name, such as "2 tag".
  Texts Recorded() {
    Texts out;
    for (const models::Row& r : db->Run("SELECT version, name FROM schema_migration ORDER BY version").rows) {
      out.push_back(r.Text("version") + " " + r.Text("name"));
    }
    return out;
  }

  // information_schema lists the columns of every schema the account can see; DATABASE() limits
  // the search to the one under test.
  bool HasColumn(const std::string& table, const std::string& column) {
    return !db->Run("SELECT 1 AS x FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                    "table_name = ? AND column_name = ?",
                    {table, column})
                .rows.empty();
  }

  common::Mysql settings;
  std::shared_ptr<models::Db> db;
  Texts lines;
};

TEST_F(MigrateTest, AppliesInOrderOnceAndStopsAtAFailedStatementWithoutRecordingIt) {
  // The first statement of 0003 succeeds and the second names a table that does not exist. IF NOT
  // EXISTS is what lets the first run a second time.
  std::vector<models::Migration> known = {
      Make("m/0002_tag.sql", "ALTER TABLE visitor ADD COLUMN IF NOT EXISTS tag varchar(32) NOT NULL DEFAULT ''"),
      Make("m/0003_broken.sql", "ALTER TABLE visitor ADD COLUMN IF NOT EXISTS note int;\nALTER TABLE nowhere ADD x int"),
  };
  models::MigrateOutcome out = Run(known);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("Migration 0003 broken (m/0003_broken.sql): statement 2 of 2 failed: Error 1146"),
            std::string::npos)
      << out.error;
  EXPECT_NE(out.error.find("stays at version 2"), std::string::npos) << out.error;
  // 0003 is not recorded although its first statement ran: a migration counts as applied only when
  // all of its statements succeeded.
  EXPECT_EQ(Recorded(), (Texts{"2 tag"}));
  EXPECT_TRUE(HasColumn("visitor", "tag"));

  // Mended, it runs again from its first statement, which must bear that.
  known[1] = Make("m/0003_broken.sql", "ALTER TABLE visitor ADD COLUMN IF NOT EXISTS note int");
  out = Run(known);
  ASSERT_TRUE(out.ok) << out.error;
  // Version 2 is on record and is not run again; only 3 is.
  EXPECT_EQ(out.applied, (std::vector<unsigned>{3}));
  EXPECT_EQ(out.version, 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Applied migration 0003 broken in ")) << lines[0];

  // With everything recorded, a further run succeeds, applies nothing and reports no line.
  out = Run(known);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.applied.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Recorded(), (Texts{"2 tag", "3 broken"}));
}

TEST_F(MigrateTest, RefusesASchemaNewerThanItKnowsAndAnAppliedFileThatChanged) {
  std::vector<models::Migration> known = {Make("m/0002_a.sql", "SELECT 2"), Make("m/0003_b.sql", "SELECT 3")};
  ASSERT_TRUE(Run(known).ok);

  // Stands for a program that knows migrations up to 2, while the schema already has 3.
  const std::vector<models::Migration> older = {known[0]};
  models::MigrateOutcome out = Run(older);
  EXPECT_FALSE(out.ok);
  // The search text stops after the "20" of the year, so it does not depend on the day the test
  // runs.
  EXPECT_NE(out.error.find("newer than this tarvo: it has migration 0003 b (applied 20"), std::string::npos)
      << out.error;
  EXPECT_NE(out.error.find("up to 0002 only"), std::string::npos) << out.error;

  // 0003 is recorded with the checksum of "SELECT 3", so the new text no longer matches. 0004
  // would add a column, which shows whether anything ran despite the refusal.
  std::vector<models::Migration> edited = {known[0], Make("m/0003_b.sql", "SELECT 33"),
                                           Make("m/0004_c.sql", "ALTER TABLE user ADD COLUMN c int")};
  out = Run(edited);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("Migration 0003 b changed after it was applied"), std::string::npos) << out.error;
  EXPECT_FALSE(HasColumn("user", "c")) << "nothing runs after a refusal";
  EXPECT_EQ(Recorded(), (Texts{"2 a", "3 b"}));
}

TEST_F(MigrateTest, LeavesASchemaThatWasNeverInstalledAndForgetsRecordsAfterAnImport) {
  const std::vector<models::Migration> known = {
      Make("m/0002_tag.sql", "ALTER TABLE visitor ADD COLUMN IF NOT EXISTS tag int NOT NULL DEFAULT 0")};
  ASSERT_TRUE(Run(known).ok);
  ASSERT_TRUE(HasColumn("visitor", "tag"));

  // A new import drops the tables of version 1 and makes them without what
  // the migrations added: the migrations run again.
  ASSERT_EQ(models_test::Import(*db, models_test::RepoFile("import.sql"), ';', true), "");
  ASSERT_FALSE(HasColumn("visitor", "tag"));
  // The option makes Migrate drop the records from before the import. With them, 0002 would count
  // as applied and the tag column would stay missing.
  models::MigrateOutcome out = Run(known, {.after_import = true});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.applied, (std::vector<unsigned>{2}));
  EXPECT_TRUE(HasColumn("visitor", "tag"));

  // Drops the migration table along with the others, to leave a schema in which nothing was ever
  // installed.
  for (const char* table : {"schema_migration", "user", "visitor", "message", "config", "reply_group", "reply_item",
                            "role", "user_role", "user_client", "ipblack", "about"}) {
    ASSERT_TRUE(db->RunText(std::string("DROP TABLE IF EXISTS `") + table + "`").ok());
  }
  out = Run(known);
  ASSERT_TRUE(out.ok) << out.error;
  // An empty schema is a success with its own flag, not an error, and the known ALTER TABLE is not
  // tried on it.
  EXPECT_TRUE(out.not_installed);
  EXPECT_TRUE(db->Run("SHOW TABLES").rows.empty()) << "not even the migration table is made";
}

TEST_F(MigrateTest, WaitsForTheLockOfAnotherSessionAndGivesUpAfterTheWait) {
  std::string error;
  // A second connection is needed because GET_LOCK belongs to a session, and the lock has to be
  // held by one other than db's.
  auto other = models::OpenMigrationDb(settings, &error);
  ASSERT_TRUE(other) << error;
  // The name must equal the one Migrate locks, or the run below would not wait at all. It includes
  // a hash of the schema name, so different schemas do not block each other. The timeout of 0
  // takes the lock at once or not at all, and 1 means it was obtained.
  ASSERT_EQ(other->Run("SELECT GET_LOCK(CONCAT('tarvo-migrate-', MD5(DATABASE())), 0) AS got").rows.at(0).Int("got"),
            1);
  const std::vector<models::Migration> known = {Make("m/0002_a.sql", "SELECT 2")};
  models::MigrateOutcome out = Run(known, {.lock_wait_seconds = 1});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("held the migration lock for over 1 s"), std::string::npos) << out.error;
  // The notice comes once, however long the wait, and no migration is reported after it.
  EXPECT_EQ(lines, (Texts{"Another process is migrating this database: waiting for it to finish"}));

  other.reset();  // the session ends, and its lock with it
  // The wait of up to 5 seconds gives the server time to notice that the other session has ended
  // and to release its lock.
  out = Run(known, {.lock_wait_seconds = 5});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.applied, (std::vector<unsigned>{2}));
}

}  // namespace
