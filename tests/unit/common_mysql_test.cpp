/*
 * Checks how the MySQL settings are parsed from JSON text, read from a file and written back. The
 * parsing cases work on strings alone, while the file cases share a fixture that gives them a
 * scratch directory and deletes it afterwards. Results go through one helper that compares the
 * same five fields each time, so a field that should stay empty is checked as strictly as a filled
 * one.
 */
#include "common/mysql.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct ConfCase {
  const char* name;
  const char* text;
  common::Mysql want;
};

void ExpectConf(const common::Mysql& got, const common::Mysql& want) {
  EXPECT_EQ(got.Server, want.Server);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Database, want.Database);
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.Password, want.Password);
}

TEST(MysqlConf, ParseRules) {
  // A value that is not a string leaves just its own field empty. Text that is not exactly one
  // complete object gives empty settings throughout, even if a usable member came first:
  // {"Server":"h", yields no server.
  const ConfCase cases[] = {
      {"installer form",
       "{\n\t\"Server\":\"db.local\",\n\t\"Port\":\"3306\",\n\t\"Database\":\"chat\",\n\t\"Username\":\"u\",\n\t"
       "\"Password\":\"p\"\n}\n",
       {"db.local", "3306", "chat", "u", "p"}},
      {"port as a number is skipped, the rest applies",
       R"({"Server":"h","Port":3306,"Database":"d","Username":"u","Password":"p"})",
       {"h", "", "d", "u", "p"}},
      {"lower-case member names", R"({"server":"h","port":"1","database":"d","username":"u","password":"p"})",
       {"h", "1", "d", "u", "p"}},
      {"upper-case member names", R"({"SERVER":"h","PORT":"1","DATABASE":"d","USERNAME":"u","PASSWORD":"p"})",
       {"h", "1", "d", "u", "p"}},
      {"non-string members skipped", R"({"Server":null,"Port":["1"],"Database":{"a":1},"Username":true,"Password":"p"})",
       {"", "", "", "", "p"}},
      {"unknown members ignored", R"({"Host":"x","Server":"h","Extra":{"Port":"9"}})", {"h", "", "", "", ""}},
      {"stray text after the object", R"({"Server":"h","Port":"1"} trailing)", {}},
      {"a second object after the first", R"({"Server":"h"}{"Port":"1"})", {}},
      {"truncated document", R"({"Server":"h",)", {}},
      {"not an object", R"(["h","1"])", {}},
      {"empty text", "", {}},
      {"escapes decoded", R"({"Password":"a\"b\\c\u00e9"})", {"", "", "", "", "a\"b\\c\xc3\xa9"}},
  };
  for (const ConfCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConf(common::ParseMysqlConf(c.text), c.want);
  }
}

class MysqlConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests within one process reuse the same path, so
    // TearDown has to remove it.
    dir = fs::temp_directory_path() / ("tarvo_conf_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
};

TEST_F(MysqlConfFile, AbsentFileGivesEmptySettings) {
  ExpectConf(common::GetMysqlConf((dir / "missing.json").string()), {});
  EXPECT_EQ(common::MysqlConfPath(), "config/mysql.json");
}

TEST_F(MysqlConfFile, WrittenFileIsOwnerOnlyAndReadsBack) {
  const fs::path path = dir / "mysql.json";
  {
    // The old content is longer than the new text and gets mode 0644, so a stale tail or a kept
    // mode would fail the checks below.
    std::ofstream old(path);
    old << std::string(500, 'x');
  }
  ::chmod(path.c_str(), 0644);
  // The quote, backslash and tab in the password each need a JSON escape, so the round trip covers
  // escaping in both directions.
  const common::Mysql conf{"127.0.0.1", "3307", "tarvo", "tarvo", "q\"uo\\te\tend"};
  ASSERT_EQ(common::WriteMysqlConf(conf, path.string()), "");

  EXPECT_EQ(Read(path),
            "{\n\t\"Server\":\"127.0.0.1\",\n\t\"Port\":\"3307\",\n\t\"Database\":\"tarvo\",\n\t"
            "\"Username\":\"tarvo\",\n\t\"Password\":\"q\\\"uo\\\\te\\tend\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectConf(common::GetMysqlConf(path.string()), conf);
}

TEST_F(MysqlConfFile, WriteIntoMissingDirectoryReportsTheError) {
  // The writer returns its error text, and an empty string means success.
  EXPECT_NE(common::WriteMysqlConf({}, (dir / "no" / "such" / "mysql.json").string()), "");
}

}  // namespace
