/*
 * Checks settings that come from environment variables, kept key files and built-in defaults. The
 * fixture clears the variables and moves into a temporary directory, because the settings code
 * uses relative paths such as config/secrets. Values are cached in the process, so a test that
 * changes the environment calls ResetForTest before expecting new ones; the same call stands in
 * for a restart. Generated keys are random, so they are checked by form and against the file on
 * disk, and trouble with keeping them is observed through a reporter callback.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A variable that a test sets has to be listed here, or its value leaks into the tests that
// follow.
const char* const kVariables[] = {
    "TARVO_TOKEN_KEY",   "TARVO_COOKIE_KEY",      "TARVO_IDENTITY_PUBLIC_KEY_FILE", "TARVO_AI_BASE_URL",
    "TARVO_AI_API_KEYS", "TARVO_TRUSTED_PROXIES", "QUOREL_CLOUD_MODEL_PROXY",       "TARVO_HEALTH_PORT",
    "TARVO_SHUTDOWN_SECONDS",
};

std::string readFile(const fs::path& p) { return testsupport::TempDir::Read(p); }

// The mask 07777 takes in the setuid, setgid and sticky bits, so a comparison with 0700 also fails
// if one of those is set. If stat fails, the zeroed struct gives mode 0 besides the reported
// failure.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test runs in a working directory of its own with no setting variables.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // stay valid after it.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    common::ResetForTest();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    // Variables that were unset at the start have no entry in saved_, so everything is cleared
    // first and then the saved values are put back.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // Some tests install a lambda that refers to a local vector. That vector is gone once the test
    // body returns, so the reporter must be dropped before anything can call it again.
    common::SetSettingsReporter(nullptr);
    common::ResetForTest();
  }

  // root_ is initialised from dir_, and members are built in the order of declaration, so dir_ has
  // to stay above it.
  testsupport::TempDir dir_{"settings"};
  const fs::path root_ = dir_.path();
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SettingsTest, EnvironmentBeatsTheKeptFile) {
  fs::create_directories("config/secrets");
  std::ofstream("config/secrets/token_key") << "from-file\n";
  std::ofstream("config/secrets/cookie_key") << "cookie-file";

  ::setenv("TARVO_TOKEN_KEY", "from-env", 1);
  EXPECT_EQ(common::TokenKey(), "from-env");
  EXPECT_EQ(common::CookieKey(), "cookie-file");

  ::unsetenv("TARVO_TOKEN_KEY");
  ::setenv("TARVO_COOKIE_KEY", "ck", 1);
  // Both values were cached by the first reads, so without this reset the swapped variables would
  // have no effect.
  common::ResetForTest();
  // The kept file ends in a newline that is not part of the key.
  EXPECT_EQ(common::TokenKey(), "from-file");
  EXPECT_EQ(common::CookieKey(), "ck");
}

TEST_F(SettingsTest, GeneratedKeysPersistAndAreOwnerOnly) {
  const mode_t old_mask = ::umask(0);  // the modes must not rely on the umask
  const std::string token = common::TokenKey();
  const std::string cookie = common::CookieKey();
  ::umask(old_mask);

  // 64 lower-case hex digits stand for 32 bytes.
  const std::regex hex("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(token, hex)) << token.size();
  EXPECT_TRUE(std::regex_match(cookie, hex)) << cookie.size();
  EXPECT_NE(token, cookie);
  EXPECT_EQ(modeOf("config/secrets"), 0700u);
  EXPECT_EQ(modeOf("config/secrets/token_key"), 0600u);
  EXPECT_EQ(modeOf("config/secrets/cookie_key"), 0600u);
  EXPECT_EQ(readFile("config/secrets/token_key"), token + "\n");

  common::ResetForTest();  // as a restarted process
  EXPECT_EQ(common::TokenKey(), token);
  EXPECT_EQ(common::CookieKey(), cookie);
  // no temporary file is left behind
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("config/secrets")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cookie_key", "token_key"}));
}

TEST_F(SettingsTest, ProcessesRacingForANewKeyAllGetTheSameOne) {
  constexpr int kProcesses = 8;
  int fds[2];
  // The children share one pipe. Each sends its key and a newline in a single write of 65 bytes,
  // which is under the POSIX limit for atomic pipe writes, so lines cannot mix.
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No key has been read before the fork, so no child inherits a cached one and each has to
      // find or create the file itself.
      const std::string line = common::TokenKey() + "\n";
      const bool ok = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      // _Exit skips destructors and exit handlers, so a child neither tears down the fixture's
      // directory nor goes on to run further tests.
      std::_Exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::string all;
  char buf[512];
  // read returns 0 only when no write end is open any more, which is why the parent closes its own
  // copy first. Eight lines of 65 bytes make 520, more than the buffer holds, so one read is not
  // enough.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(all);
  std::set<std::string> keys;
  int count = 0;
  for (std::string k; std::getline(in, k); ++count) keys.insert(k);
  EXPECT_EQ(count, kProcesses);
  // This has to be an ASSERT, because the next line dereferences begin(), which is not allowed on
  // an empty set.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(*keys.begin() + "\n", readFile("config/secrets/token_key"));
}

TEST_F(SettingsTest, KeyThatCannotBeKeptLastsForTheProcessAndIsReportedWithoutIt) {
  // A plain file named config stops config/secrets from being created even when the test runs as
  // root, which permission bits would not do.
  std::ofstream("config") << "a file where the directory belongs";
  std::vector<std::string> reports;

  const std::string key = common::TokenKey();  // before any reporter: held back
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(common::TokenKey(), key);
  // Installing the reporter delivers the message held back so far, so it is there before any
  // further call to the settings.
  common::SetSettingsReporter([&](std::string_view m) { reports.emplace_back(m); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("config/secrets/token_key"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("TARVO_TOKEN_KEY"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[0].find(key), std::string::npos);

  // The reset drops the unsaved key but keeps the reporter, so the next key differs and its
  // failure arrives as a second report.
  common::ResetForTest();
  const std::string next = common::TokenKey();
  EXPECT_NE(next, key);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].find(next), std::string::npos);
}

TEST_F(SettingsTest, EmptyKeptFileIsNotUsedOrReplaced) {
  fs::create_directories("config/secrets");
  // Blanks and a newline count as empty. The process then gets a generated key of 64 characters,
  // while the file stays as it was.
  std::ofstream("config/secrets/cookie_key") << "  \n";
  std::vector<std::string> reports;
  common::SetSettingsReporter([&](std::string_view m) { reports.emplace_back(m); });
  EXPECT_EQ(common::CookieKey().size(), 64u);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(readFile("config/secrets/cookie_key"), "  \n");
}

TEST_F(SettingsTest, DefaultsWhenUnsetOrEmpty) {
  ::setenv("TARVO_HEALTH_PORT", "", 1);
  ::setenv("TARVO_AI_BASE_URL", "", 1);
  EXPECT_EQ(common::HealthPort(), "3000");
  EXPECT_EQ(common::AiBaseUrl(), "https://api.openai.com/v1");
  EXPECT_EQ(common::IdentityPublicKeyFile(), "config/identity_public.pem");
  EXPECT_EQ(common::IdentityPublicKeyPem(), "");
  EXPECT_TRUE(common::AiApiKeys().empty());
  EXPECT_TRUE(common::TrustedProxies().empty());
  EXPECT_EQ(common::CloudModelProxy(), "");
  EXPECT_FALSE(fs::exists("config")) << "reading plain settings must not make secrets";
}

TEST_F(SettingsTest, ShutdownSecondsTakesWholeSecondsFromZeroAndElseTen) {
  // Zero is a real value and must not be confused with unset. Negative, fractional and non-numeric
  // text falls back to 10.
  const std::pair<const char*, int> cases[] = {{"", 10}, {"0", 0}, {"25", 25}, {"-1", 10}, {"1.5", 10}, {"ten", 10}};
  for (const auto& [text, seconds] : cases) {
    ::setenv("TARVO_SHUTDOWN_SECONDS", text, 1);
    common::ResetForTest();
    EXPECT_EQ(common::ShutdownSeconds(), seconds) << '"' << text << '"';
  }
}

TEST_F(SettingsTest, ValuesComeFromTheEnvironmentOnceUntilReset) {
  ::setenv("TARVO_HEALTH_PORT", "3900", 1);
  ::setenv("TARVO_AI_BASE_URL", "http://127.0.0.1:9/v1", 1);
  ::setenv("TARVO_AI_API_KEYS", " sk-1 , ,sk-2,,", 1);
  ::setenv("TARVO_TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1", 1);
  ::setenv("QUOREL_CLOUD_MODEL_PROXY", " http://proxy:3128 ", 1);
  fs::create_directories("keys");
  std::ofstream("keys/id.pem") << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  ::setenv("TARVO_IDENTITY_PUBLIC_KEY_FILE", "keys/id.pem", 1);

  EXPECT_EQ(common::HealthPort(), "3900");
  EXPECT_EQ(common::AiBaseUrl(), "http://127.0.0.1:9/v1");
  // The text " sk-1 , ,sk-2,," is trimmed to two items, as the blank and empty ones are dropped.
  EXPECT_EQ(common::AiApiKeys(), (std::vector<std::string>{"sk-1", "sk-2"}));
  EXPECT_EQ(common::TrustedProxies(), (std::vector<std::string>{"10.0.0.0/8", "127.0.0.1"}));
  // Unlike list items, this single value keeps its surrounding blanks.
  EXPECT_EQ(common::CloudModelProxy(), " http://proxy:3128 ");
  EXPECT_EQ(common::IdentityPublicKeyPem(), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");

  ::setenv("TARVO_HEALTH_PORT", "4000", 1);
  ::setenv("TARVO_AI_API_KEYS", "sk-3", 1);
  // Removing the file shows that the PEM text itself is cached, not just its path. After the reset
  // the missing file gives an empty text.
  fs::remove("keys/id.pem");
  EXPECT_EQ(common::HealthPort(), "3900");
  EXPECT_EQ(common::AiApiKeys(), (std::vector<std::string>{"sk-1", "sk-2"}));
  EXPECT_FALSE(common::IdentityPublicKeyPem().empty());

  common::ResetForTest();
  EXPECT_EQ(common::HealthPort(), "4000");
  EXPECT_EQ(common::AiApiKeys(), (std::vector<std::string>{"sk-3"}));
  EXPECT_EQ(common::IdentityPublicKeyPem(), "");
}

TEST(SettingsSplitList, TrimsBlanksAndDropsEmptyItems) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Blanks are trimmed only around an item, so "c d" keeps its inner one.
  const Case cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"one", {"one"}},
      {"  one  ", {"one"}},
      {"a,b", {"a", "b"}},
      {" a ,\tb\t, c d ,", {"a", "b", "c d"}},
      {",,a,,", {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::SplitList(c.text), c.items) << c.text;
  }
}

}  // namespace
