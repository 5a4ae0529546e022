/*
 * Checks the per-user settings in the config table and the copy of the admin settings loaded into
 * the store. Rows are written through models::UpdateConfig or directly with AddConfigRow, which
 * can create the duplicate keys and filled conf_name values that the update path does not produce
 * here. Duplicates resolve differently by path: lookups by user take the last matching row, while
 * FindConfig takes the first one in the loaded copy. That copy does not follow an update until
 * ReloadLoadedConfigs runs. The exact row counts rely on each test starting without rows left by
 * another.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "models/configs.h"
#include "models_testdb.h"

namespace {

using ModelsConfigs = models_test::DbTest;

// The owner comes first here but is bound last in the statement. A failed insert ends only this
// helper, so the test goes on without the row.
void AddConfigRow(models::Db& db, const char* owner, const char* name, const char* key, const std::string& value) {
  ASSERT_TRUE(db.Run("INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES (?, ?, ?, ?)",
                     {name, key, value, owner})
                  .ok());
}

// Counts in the table itself, because a lookup that returns a single value would hide a duplicate
// row.
std::size_t RowsOf(models::Db& db, const char* owner, const char* key) {
  return db.Run("SELECT id FROM config WHERE user_id = ? AND conf_key = ?", {owner, key}).rows.size();
}

TEST_F(ModelsConfigs, UpdateInsertsOnceThenUpdates) {
  models::UpdateConfig(store, "kefu1", "WelcomeMessage", "hi");
  EXPECT_EQ(RowsOf(*db, "kefu1", "WelcomeMessage"), 1u);
  models::Config c = models::FindConfigByUserId(store, "kefu1", "WelcomeMessage");
  EXPECT_GT(c.id, 0u);
  EXPECT_EQ(c.conf_value, "hi");
  // Updates leave conf_name empty, which matters for admin rows: the fallback for other users
  // picks up those with a name.
  EXPECT_EQ(c.conf_name, "");

  models::UpdateConfig(store, "kefu1", "WelcomeMessage", "hello again");
  EXPECT_EQ(RowsOf(*db, "kefu1", "WelcomeMessage"), 1u);
  EXPECT_EQ(models::FindConfigByUserId(store, "kefu1", "WelcomeMessage").conf_value, "hello again");

  models::UpdateConfig(store, "kefu1", "WelcomeMessage", "");
  EXPECT_EQ(models::FindConfigByUserId(store, "kefu1", "WelcomeMessage").conf_value, "") << "empty values are stored";
  models::UpdateConfig(store, "kefu2", "OfflineMessage", "");
  EXPECT_EQ(RowsOf(*db, "kefu2", "OfflineMessage"), 1u);

  models::Config none = models::FindConfigByUserId(store, "kefu1", "Nothing");
  // The zero id is what tells a missing setting from one stored as an empty string, since
  // conf_value is empty for both.
  EXPECT_EQ(none.id, 0u);
  EXPECT_EQ(none.conf_value, "");
}

TEST_F(ModelsConfigs, LastMatchingRowWins) {
  AddConfigRow(*db, "kefu1", "", "AllNotice", "first");
  AddConfigRow(*db, "kefu1", "", "AllNotice", "second");
  EXPECT_EQ(models::FindConfigByUserId(store, "kefu1", "AllNotice").conf_value, "second");
  // The update goes by owner and key rather than by row id, so both duplicates take the new value.
  models::UpdateConfig(store, "kefu1", "AllNotice", "both");
  EXPECT_EQ(db->Run("SELECT id FROM config WHERE conf_value = 'both'").rows.size(), 2u);
}

TEST_F(ModelsConfigs, ValuesOfSeveralKeysComeInTheirOrderFromOneStatement) {
  AddConfigRow(*db, "kefu1", "", "OfflineMessage", "away");
  AddConfigRow(*db, "kefu1", "", "WelcomeMessage", "hi");
  AddConfigRow(*db, "kefu1", "", "WelcomeMessage", "hi again");
  AddConfigRow(*db, "kefu2", "", "AllNotice", "not kefu1's");
  // Results follow the order of the keys asked for, not that of the rows. The duplicate
  // WelcomeMessage gives "hi again", as the single lookup does, and AllNotice gives an empty
  // string because only kefu2 has it.
  EXPECT_EQ(
      models::FindConfigValues(store, "kefu1", {"WelcomeMessage", "OfflineMessage", "AllNotice"}),
      (std::vector<std::string>{models::FindConfigByUserId(store, "kefu1", "WelcomeMessage").conf_value, "away", ""}));
  // An unknown owner still gets one empty string per key, so callers can index the result by key
  // position.
  EXPECT_EQ(models::FindConfigValues(store, "nobody", {"WelcomeMessage"}), std::vector<std::string>{""});
  EXPECT_TRUE(models::FindConfigValues(store, "kefu1", {}).empty());
}

TEST_F(ModelsConfigs, AgentSettingsFallBackToAdminAiRows) {
  AddConfigRow(*db, "kefu1", "", "AIPrompt", "mine");
  AddConfigRow(*db, "kefu1", "", "WelcomeMessage", "hi");
  AddConfigRow(*db, "admin", "AIPrompt", "AIPrompt", "admin prompt");
  AddConfigRow(*db, "admin", "FrequentlyAskedQuestions", "FrequentlyAskedQuestions", "faq");
  AddConfigRow(*db, "admin", "", "AIPrompt", "written by the settings API");
  AddConfigRow(*db, "admin", "", "WelcomeMessage", "admin hi");
  AddConfigRow(*db, "kefu2", "AIPrompt", "AIPrompt", "not admin");

  std::vector<std::string> got;
  for (const auto& c : models::FindConfigsByUserId(store, "kefu1")) got.push_back(c.user_id + ":" + c.conf_value);
  // Sorted because the test does not depend on the order of the rows.
  std::sort(got.begin(), got.end());
  // Having an AIPrompt of its own does not hide the admin one, so kefu1 gets both. The admin rows
  // with an empty conf_name are left out.
  EXPECT_EQ(got, (std::vector<std::string>{"admin:admin prompt", "admin:faq", "kefu1:hi", "kefu1:mine"}));

  EXPECT_EQ(models::FindConfigsByUserId(store, "admin").size(), 4u) << "each admin row once";
  // A user without rows gets just the two named admin rows.
  EXPECT_EQ(models::FindConfigsByUserId(store, "nobody").size(), 2u);
}

TEST_F(ModelsConfigs, SecretValuesNeverReachTheStatementLog) {
  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  models::UpdateConfig(store, "kefu1", "NoticeEmailPassword", "hunter2-mail");
  // The second write of the same key takes the update path, so both the insert and the update
  // statement are checked for the secret.
  models::UpdateConfig(store, "kefu1", "NoticeEmailPassword", "hunter3-mail");
  models::UpdateConfig(store, "kefu1", "WeixinToken", "wx-token-value");
  models::UpdateConfig(store, "kefu1", "ApiKey", "sk-live-123");
  models::UpdateConfig(store, "kefu1", "WelcomeMessage", "plain-greeting");
  std::string log = testsupport::CapturedStdout();
  for (const char* secret : {"hunter2-mail", "hunter3-mail", "wx-token-value", "sk-live-123"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  // Shows that statements really were logged; with an empty log the checks above would pass
  // without proving anything.
  EXPECT_NE(log.find("plain-greeting"), std::string::npos);
  EXPECT_EQ(models::FindConfigByUserId(store, "kefu1", "NoticeEmailPassword").conf_value, "hunter3-mail");

  EXPECT_TRUE(models::IsSecretConfigKey("NoticeEmailPassword"));
  EXPECT_FALSE(models::IsSecretConfigKey("NoticeEmailSmtp"));
  EXPECT_FALSE(models::IsSecretConfigKey("FrequentlyAskedQuestions"));
}

TEST_F(ModelsConfigs, LoadedConfigsHoldAdminRowsAndTheFirstMatchWins) {
  models::SetLoadedConfigs(store, {});
  EXPECT_EQ(models::FindConfig(store, "NoticeEmailSmtp"), "");
  AddConfigRow(*db, "admin", "", "NoticeEmailSmtp", "smtp.example.com:587");
  AddConfigRow(*db, "admin", "", "WeixinToken", "first");
  AddConfigRow(*db, "admin", "", "WeixinToken", "second");
  AddConfigRow(*db, "kefu1", "", "NoticeEmailAddress", "not admin");
  models::ReloadLoadedConfigs(store);
  // Three of the four rows: both WeixinToken duplicates are kept, and the row of kefu1 is not
  // loaded.
  EXPECT_EQ(models::LoadedConfigs(store).size(), 3u);
  EXPECT_EQ(models::FindConfig(store, "NoticeEmailSmtp"), "smtp.example.com:587");
  EXPECT_EQ(models::FindConfig(store, "WeixinToken"), "first");
  EXPECT_EQ(models::FindConfig(store, "NoticeEmailAddress"), "");
  EXPECT_EQ(models::FindConfig(store, "weixintoken"), "") << "keys match exactly";

  models::UpdateConfig(store, "admin", "NoticeEmailSmtp", "smtp.other:25");
  EXPECT_EQ(models::FindConfig(store, "NoticeEmailSmtp"), "smtp.example.com:587") << "until the next reload";

  db->SetStatementLog(false);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string v = models::FindConfig(store, "NoticeEmailSmtp");
        // A reader may see the value from before or after a reload. Anything else, such as an
        // empty string, would mean that it saw the copy while it was being replaced.
        if (v != "smtp.example.com:587" && v != "smtp.other:25") ++odd;
      }
    });
  }
  for (int i = 0; i < 20; ++i) models::ReloadLoadedConfigs(store);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(models::FindConfig(store, "NoticeEmailSmtp"), "smtp.other:25");
  models::SetLoadedConfigs(store, {});
}

}  // namespace
