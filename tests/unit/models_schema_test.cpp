/*
 * Builds two schemas, one from each import file, and requires that they end up with identical
 * columns and indexes and with usable seed data. SchemaFrom creates and fills a schema, Describe
 * turns its structure into text, and the test compares the two texts before reading the seeded
 * admin, roles and index page through the model functions. No migrations are run here, so the
 * import files are compared as they stand.
 */
#include <string>

#include <gtest/gtest.h>

#include "models/abouts.h"
#include "models/roles.h"
#include "models/store.h"
#include "models/users.h"
#include "models_testdb.h"

namespace {

// Returns null when the schema cannot be created or opened, after recording the failure. An import
// error is recorded too, but the connection is still returned. `name` is set once the schema
// exists, because Describe needs it for its queries.
std::shared_ptr<models::Db> SchemaFrom(const std::string& suffix, const std::string& file, char separator, bool trim,
                                       std::string* name) {
  common::Mysql settings;
  std::string error = models_test::CreateExtraSchema(suffix, &settings);
  EXPECT_EQ(error, "");
  if (!error.empty()) return nullptr;
  *name = settings.Database;
  models::DbOptions o = models::DbOptions::From(settings);
  o.log_statements = false;
  auto db = models::Db::Open(o, &error);
  EXPECT_TRUE(db) << error;
  if (!db) return nullptr;
  std::string text = models_test::RepoFile(file);
  EXPECT_FALSE(text.empty()) << file;
  EXPECT_EQ(models_test::Import(*db, text, separator, trim), "") << file;
  return db;
}

// Every column and index of a schema, one per line.
std::string Describe(models::Db& db, const std::string& schema) {
  std::string out;
  // The fixed sort order makes two descriptions comparable as plain strings. The collation is part
  // of each line, so a table that differs only in character set also shows up.
  models::Result cols = db.Run(
      "SELECT TABLE_NAME t, COLUMN_NAME c, COLUMN_TYPE ty, IS_NULLABLE n, COLLATION_NAME co FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
      {schema});
  for (const auto& r : cols.rows) {
    out += r.Text("t") + "." + r.Text("c") + " " + r.Text("ty") + " " + r.Text("n") + " " + r.Text("co") + "\n";
  }
  // An index over several columns gives one line per column, in SEQ_IN_INDEX order, so swapped
  // columns count as a difference.
  models::Result idx = db.Run(
      "SELECT TABLE_NAME t, INDEX_NAME i, COLUMN_NAME c FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? "
      "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
      {schema});
  for (const auto& r : idx.rows) out += "index " + r.Text("t") + "." + r.Text("i") + " " + r.Text("c") + "\n";
  return out;
}

TEST(Schema, BothImportFilesBuildTheSameTablesAndSeed) {
  TARVO_REQUIRE_DB();
  std::string a_name, b_name;
  auto a = SchemaFrom("_cli", "import.sql", ';', true, &a_name);
  auto b = SchemaFrom("_web", "config/tarvo.sql", '|', false, &b_name);
  // Both pointers are dereferenced from here on, so the test has to stop if either schema failed.
  ASSERT_TRUE(a && b);
  std::string described = Describe(*a, a_name);
  EXPECT_EQ(described, Describe(*b, b_name));
  // Equal schemas could still both be wrong, so a few definitions are also checked literally, in
  // the line format that Describe writes.
  for (const char* column :
       {"user.role int(11) NO", "message.content longtext YES", "config.conf_value longtext YES",
        "about.html_cn longtext YES", "visitor.deleted_at datetime YES", "index message.idx_message_visitor_id visitor_id",
        "index config.idx_config_user_key conf_key", "index ipblack.idx_ipblack_ip ip"}) {
    EXPECT_NE(described.find(column), std::string::npos) << column << "\n" << described;
  }
  EXPECT_EQ(described.find("latin1"), std::string::npos);

  std::string tarvo_sql = models_test::RepoFile("config/tarvo.sql");
  EXPECT_EQ(tarvo_sql.back(), '|') << "nothing after the last separator, or the installer runs a blank piece";

  for (auto* db : {a.get(), b.get()}) {
    // The deleter does nothing because a and b keep ownership; the Store only borrows the
    // connection for one round of the loop.
    models::Store store(std::shared_ptr<models::Db>(db, [](models::Db*) {}));
    models::User admin = models::FindUserById(store, 1);
    EXPECT_EQ(admin.name, "admin");
    EXPECT_EQ(admin.role, 1);
    EXPECT_EQ(admin.password, "f02de4a8cbb1ceacf4fba6efafb838c8") << "MD5 of the documented demo password";
    // The role name comes from a join, so this also shows that the seed links the admin account to
    // a role.
    EXPECT_FALSE(admin.role_name.empty());
    EXPECT_GE(models::FindRoles(store).size(), 2u);
    models::About index = models::FindAboutByPage(store, "index");
    EXPECT_GT(index.id, 0u);
    EXPECT_NE(index.html_cn.find("Tarvo"), std::string::npos);
    EXPECT_NE(index.html_en.find("Tarvo"), std::string::npos);
    EXPECT_FALSE(index.title_en.empty());
  }
}

}  // namespace
