/*
 * Checks that models::SplitSqlStatements cuts at each semicolon, even inside quotes and comments,
 * so scripts given to it must keep semicolons out of both.
 */
#include "models/sqltext.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(InstallTest, SplitsAtEverySemicolonAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  struct Case {
    std::string sql;
    V statements;
  };
  // Pieces lose the blanks around them but keep inner line ends, and those left empty are dropped.
  const Case cases[] = {
      {"", {}},
      {" \n\t;;\r\n; ", {}},
      {"SELECT 1", {"SELECT 1"}},
      {"CREATE TABLE a (id int);\nINSERT INTO a VALUES (1);\n", {"CREATE TABLE a (id int)", "INSERT INTO a VALUES (1)"}},
      {"\r\n  DROP TABLE a ;\r\n\r\n", {"DROP TABLE a"}},
      {"INSERT INTO t VALUES ('a;b')", {"INSERT INTO t VALUES ('a", "b')"}},
      {"-- note; still cut\nSELECT 2;", {"-- note", "still cut\nSELECT 2"}},
      {"SELECT '欢迎';", {"SELECT '欢迎'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::SplitSqlStatements(c.sql), c.statements) << "sql: " << c.sql;
  }
}

}  // namespace
