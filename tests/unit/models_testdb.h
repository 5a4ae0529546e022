// A schema of its own for each run of the unit tests that touch MariaDB.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/mysql.h"
#include "models/db.h"
#include "models/store.h"

namespace models_test {

// Settings from TARVO_DB_HOST/PORT/USER/PASSWORD (eval "$(scripts/db env)").
// nullptr when TARVO_DB_HOST is unset.
const common::Mysql* ServerSettings();

// A fresh schema named after TARVO_DB_NAME and this process, made from
// import.sql and the migrations on first use and dropped when the process ends.
const common::Mysql* TestSchema();

// Creates (or recreates) another schema of this process, dropped at the end
// as well; "" on success, else the error.
std::string CreateExtraSchema(const std::string& suffix, common::Mysql* settings);

// The text of a file of this repository, "" if it cannot be read.
std::string RepoFile(const std::string& relative);

// Runs the statements of an import file on `db` as the two installers do:
// import.sql split at ";" with each piece trimmed, config/tarvo.sql split at
// "|" and run unchanged; empty pieces skipped. The first error, or "".
std::string Import(models::Db& db, const std::string& text, char separator, bool trim);

// A Store of the test's own on TestSchema(), every table emptied before each test.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<models::Db> db;
  models::Store store;
};

// Skips when no server is configured; fails when one is but the test schema
// could not be made.
#define TARVO_REQUIRE_DB()                                                              \
  do {                                                                                  \
    if (!::models_test::ServerSettings())                                               \
      GTEST_SKIP() << "TARVO_DB_HOST is not set: run eval \"$(scripts/db env)\" first"; \
    if (!::models_test::TestSchema()) FAIL() << "the test schema could not be made";    \
  } while (0)

}  // namespace models_test
