/*
 * Runs the message functions of models against a live database: rows go in through
 * models::CreateMessage, mostly by way of a helper that writes numbered messages, and come back
 * through the find, count and mark-read functions. Raw SQL on the same db sets up what the tests
 * do not get from those functions, such as deleted rows and a fixed creation time. Where the
 * number of statements matters, a test turns the statement log on, captures standard output around
 * the call and counts the line ends. The last test drops the message table and must import it
 * again before it ends.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "models/messages.h"
#include "models/users.h"
#include "models/visitors.h"
#include "models_testdb.h"

namespace {

using ModelsMessages = models_test::DbTest;

// Keeps the order of the list, so comparing the result checks the order of the messages as well as
// their number and text.
std::vector<std::string> Contents(const std::vector<models::Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.content);
  return out;
}

// Uses the same "m{}" pattern as Conversation: Numbered({12, 11}) gives {"m12", "m11"}.
std::vector<std::string> Numbered(std::initializer_list<int> n) {
  std::vector<std::string> out;
  for (int i : n) out.push_back(fmt::format("m{}", i));
  return out;
}

// Odd numbers come from the visitor and even ones from the agent, so a count of 5 gives m1, m3, m5
// against m2, m4. The agent is kefu1 for every visitor, and numbering restarts at m1 each time, so
// SQL that picks a row by content must also name the visitor when there are two conversations.
void Conversation(models::Store& store, const std::string& visitor, int count) {
  for (int i = 1; i <= count; ++i) {
    models::CreateMessage(store, "kefu1", visitor, fmt::format("m{}", i), i % 2 ? "visitor" : "kefu");
  }
}

TEST_F(ModelsMessages, StoredUnreadInOrderWithEmojiIntact) {
  // Holds characters of four UTF-8 bytes, a skin tone modifier and a flag made of two code points;
  // a column or connection limited to three bytes a character could not return it unchanged.
  const std::string emoji = "你好 😀👍🏽🇨🇳 \xF0\x9F\xA6\x84";
  models::CreateMessage(store, "kefu1", "v1", emoji, "visitor");
  models::CreateMessage(store, "kefu1", "v1", "answer", "kefu");
  models::CreateMessage(store, "kefu1", "v1", "odd", "whatever");
  std::vector<models::Message> all = models::FindMessageByVisitorId(store, "v1");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].content, emoji);
  EXPECT_EQ(all[0].mes_type, "visitor");
  EXPECT_EQ(all[2].mes_type, "whatever") << "the type is stored verbatim";
  for (const auto& m : all) {
    EXPECT_EQ(m.status, "unread");
    EXPECT_EQ(m.kefu_id, "kefu1");
    EXPECT_FALSE(m.created_at.IsZero());
  }
  EXPECT_LT(all[0].id, all[1].id);
  EXPECT_TRUE(models::FindMessageByVisitorId(store, "v2").empty());
}

// Messages from many requests at once share statements; each is stored
// once, and one the database refuses fails alone.
TEST_F(ModelsMessages, ConcurrentMessagesAreEachStoredOnceAndABadOneFailsAlone) {
  // The threads send 32 * 12 = 384 good messages; logging each statement would bury the test
  // output.
  db->SetStatementLog(false);
  constexpr int kThreads = 32, kEach = 12;
  std::atomic<int> refused{0};
  // Starts as true so that the check after the join passes only if the bad call ran and reported
  // failure.
  std::atomic<bool> bad_stored{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The byte 0xff occurs in no valid UTF-8 text. The bad message goes out between m4 and m5
        // of v7, while other threads are sending, so a failure that spread to its neighbours would
        // show in refused or in the lists below.
        if (t == 7 && i == 5) bad_stored = models::CreateMessage(store, "kefu1", "v7", "bad \xff byte", "visitor");
        refused += !models::CreateMessage(store, "kefu1", fmt::format("v{}", t), fmt::format("m{}", i), "visitor");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(bad_stored);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) want.push_back(fmt::format("m{}", i));
    // Each thread writes to its own visitor and sends the next message only after the last call
    // returned, so the order within one visitor is fixed although the threads interleave. A lost,
    // doubled or wrongly stored message would change the list m0 to m11.
    EXPECT_EQ(Contents(models::FindMessageByVisitorId(store, fmt::format("v{}", t))), want) << "in the order sent";
  }
}

TEST_F(ModelsMessages, LatestAreNewestFirst) {
  Conversation(store, "v1", 12);
  Conversation(store, "v2", 3);
  // Starts with a text so that the check for "" proves that a successful read clears it.
  std::string error = "unset";
  EXPECT_EQ(Contents(models::FindLatestMessageByVisitorId(store, "v1", 5, &error)), Numbered({12, 11, 10, 9, 8}));
  EXPECT_EQ(error, "");
  // A limit above the number of messages returns what there is, and a limit of 0 returns nothing
  // rather than everything.
  EXPECT_EQ(models::FindLatestMessageByVisitorId(store, "v2", 5).size(), 3u);
  EXPECT_TRUE(models::FindLatestMessageByVisitorId(store, "v1", 0).empty());
}

TEST_F(ModelsMessages, ReadingMarksBothSidesOfOneConversation) {
  Conversation(store, "v1", 4);
  Conversation(store, "v2", 2);
  models::ReadMessageByVisitorId(store, "v1");
  for (const auto& m : models::FindMessageByVisitorId(store, "v1")) EXPECT_EQ(m.status, "read") << m.mes_type;
  for (const auto& m : models::FindMessageByVisitorId(store, "v2")) EXPECT_EQ(m.status, "unread");
}

TEST_F(ModelsMessages, LastMessagePerVisitorInTwoStatements) {
  Conversation(store, "v1", 3);
  Conversation(store, "v2", 5);
  models::CreateMessage(store, "kefu1", "v3", "hidden", "visitor");
  // v3 loses its only message and so has no last one, while v2 loses m5 and falls back to m4.
  db->Run("UPDATE message SET deleted_at = NOW() WHERE visitor_id = 'v3'");
  db->Run("UPDATE message SET deleted_at = NOW() WHERE visitor_id = 'v2' AND content = 'm5'");

  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  // Four visitors still cost two statements, one log line each, so the cost does not grow with the
  // list. The capture encloses this call alone, to keep the setup out of the count.
  std::vector<models::Message> last = models::FindLastMessage(store, {"v1", "v2", "v3", "nobody"});
  std::string log = testsupport::CapturedStdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  // Sorted here so that the checks by index do not depend on the order in which the visitors are
  // returned.
  std::sort(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.visitor_id < b.visitor_id; });
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].visitor_id, "v1");
  EXPECT_EQ(last[0].content, "m3");
  EXPECT_EQ(last[1].visitor_id, "v2");
  EXPECT_EQ(last[1].content, "m4") << "a deleted message is not the last one";
  EXPECT_GT(last[1].id, 0u);
  EXPECT_TRUE(last[1].mes_type.empty()) << "only visitor_id, id and content are read";

  testsupport::CaptureStdout();
  EXPECT_TRUE(models::FindLastMessage(store, {}).empty());
  // Both calls share one capture with one line expected: the empty list adds none, and an unknown
  // visitor needs only the first of the two statements.
  EXPECT_TRUE(models::FindLastMessage(store, {"nobody"}).empty());
  log = testsupport::CapturedStdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "the empty list runs nothing: " << log;

  EXPECT_EQ(models::FindLastMessageByVisitorId(store, "v2").content, "m4");
  // Unlike FindLastMessage, the look-up for a single visitor leaves visitor_id empty.
  EXPECT_EQ(models::FindLastMessageByVisitorId(store, "v2").visitor_id, "");
  EXPECT_EQ(models::FindLastMessageByVisitorId(store, "nobody").content, "");
}

TEST_F(ModelsMessages, JoinedReadsLendNamesEvenFromDeletedAccounts) {
  models::CreateVisitor(store, "访客A", "/va.png", "", "gone", "v1", "", "", "", "");
  std::uint64_t gone = models::CreateUser(store, "gone", "d", "/gone.png", "Gone Agent");
  models::CreateMessage(store, "gone", "v1", "hello", "visitor");
  models::CreateMessage(store, "missing", "v1", "nobody's", "visitor");
  // Deleted after its message was written; the joined read below must still find the account's
  // nickname and picture.
  models::DeleteUserById(store, std::to_string(gone));

  std::vector<models::MessageKefu> rows = models::FindMessageByWhere(store, "message.visitor_id= ?", {"v1"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "hello");
  EXPECT_EQ(rows[0].kefu_name, "Gone Agent") << "the nickname, not the login name";
  EXPECT_EQ(rows[0].kefu_avator, "/gone.png");
  EXPECT_EQ(rows[0].visitor_name, "访客A");
  EXPECT_EQ(rows[0].visitor_avator, "/va.png");
  EXPECT_EQ(rows[0].create_time, "");
  // No account is called "missing", yet the message is returned, with empty agent fields.
  EXPECT_EQ(rows[1].kefu_name, "");
  EXPECT_EQ(rows[1].kefu_avator, "");

  // A second account of the same name: each of its messages comes once per account row.
  models::CreateUser(store, "gone", "d", "/new.png", "New Agent");
  rows = models::FindMessageByWhere(store, "message.visitor_id= ?", {"v1"});
  // "hello" now matches two accounts and comes twice, and the message to "missing" comes once: 2 +
  // 1 = 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, rows[1].id);
  // The order of the two account rows is not fixed, so the names are sorted before they are
  // compared.
  std::vector<std::string> names{rows[0].kefu_name, rows[1].kefu_name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Gone Agent", "New Agent"}));
}

TEST_F(ModelsMessages, PagesAreNewestFirstWithCreateTime) {
  db->SetStatementLog(false);
  Conversation(store, "v1", 25);
  // With 25 messages and 10 a page, page 1 holds m25 to m16 and page 2 starts at m15, so the fixed
  // time must appear in page[0].
  db->Run("UPDATE message SET created_at = '2025-03-01 10:15:00' WHERE content = 'm15'");
  std::vector<models::MessageKefu> page = models::FindMessageByPage(store, 2, 10, "message.visitor_id = ?", {"v1"});
  std::vector<std::string> got;
  for (const auto& m : page) got.push_back(m.content);
  EXPECT_EQ(got, Numbered({15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page[0].create_time, "2025-03-01 10:15:00");
  EXPECT_EQ(page[1].create_time, page[1].created_at.Format());
  // Page 3 holds the remaining m5 to m1; page 0 is answered with no rows.
  EXPECT_EQ(models::FindMessageByPage(store, 3, 10, "message.visitor_id = ?", {"v1"}).size(), 5u);
  EXPECT_TRUE(models::FindMessageByPage(store, 0, 10, "message.visitor_id = ?", {"v1"}).empty());
}

TEST_F(ModelsMessages, CountsLiveMessages) {
  Conversation(store, "v1", 4);
  Conversation(store, "v2", 3);
  // Both conversations have an m1, so the visitor is named too: 7 messages less 1 leaves 6, of
  // which 3 are v1's.
  db->Run("UPDATE message SET deleted_at = NOW() WHERE visitor_id = 'v1' AND content = 'm1'");
  EXPECT_EQ(models::CountMessage(store), 6u);
  EXPECT_EQ(models::CountMessage(store, "visitor_id = ?", {"v1"}), 3u);
  EXPECT_EQ(models::FindMessageByVisitorId(store, "v1").size(), 3u);
  EXPECT_EQ(models::CountMessage(store, "visitor_id = ?", {"none"}), 0u);
}

// Unread messages from an agent's visitors to that agent, per visitor, in one statement.
TEST_F(ModelsMessages, UnreadCountsOfAnAgentsVisitorsInOneStatement) {
  // The first element is spelled std::pair to give the list its element type; the plain braces
  // after it convert to that type.
  for (const auto& [visitor, agent] : {std::pair{"v1", "kefu1"}, {"v2", "kefu1"}, {"v3", "kefu1"}, {"v4", "kefu2"},
                                       {"moved", "kefu2"}, {"gone", "kefu1"}}) {
    models::CreateVisitor(store, "name", "/a.png", "", agent, visitor, "", "", "", "");
  }
  Conversation(store, "v1", 5);  // m1, m3, m5 from the visitor
  Conversation(store, "v2", 3);
  models::ReadMessageByVisitorId(store, "v2");
  models::CreateMessage(store, "kefu1", "v3", "only the agent spoke", "kefu");
  Conversation(store, "v4", 3);                                                      // another agent's visitor
  models::CreateMessage(store, "kefu1", "moved", "before the transfer", "visitor");  // now kefu2's visitor
  models::CreateMessage(store, "kefu2", "moved", "after the transfer", "visitor");
  models::CreateMessage(store, "kefu2", "v1", "to the other agent", "visitor");
  models::CreateMessage(store, "kefu1", "gone", "deleted", "visitor");
  models::CreateMessage(store, "kefu1", "stranger", "no visitor row", "visitor");
  models::CreateMessage(store, "kefu1", "v1", "deleted message", "visitor");
  db->Run("UPDATE message SET deleted_at = NOW() WHERE content = 'deleted message' OR visitor_id = 'gone'");

  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  auto counts = models::CountUnreadFromVisitors(store, "kefu1");
  std::string log = testsupport::CapturedStdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  std::sort(counts.begin(), counts.end());
  // Only m1, m3 and m5 of v1 qualify. A visitor with nothing to count is left out, not listed with
  // 0.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"v1", 3}}));
  // v4 belongs to kefu2, but Conversation addressed its messages to kefu1, so neither agent counts
  // them. Of the two messages from "moved", only the one sent to kefu2 counts.
  EXPECT_EQ(models::CountUnreadFromVisitors(store, "kefu2"),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"moved", 1}}));
  EXPECT_TRUE(models::CountUnreadFromVisitors(store, "nobody").empty());
  for (const auto& m : models::FindMessageByVisitorId(store, "v1"))
    EXPECT_EQ(m.status, "unread") << "counting marks nothing read";
}

TEST_F(ModelsMessages, FailedStatementLooksEmptyAndIsLogged) {
  Conversation(store, "v1", 2);
  // From here on every read of messages fails in the server, with error 1146 for a table that does
  // not exist.
  db->RunText("DROP TABLE message");
  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  EXPECT_TRUE(models::FindMessageByVisitorId(store, "v1").empty());
  EXPECT_EQ(models::CountMessage(store), 0u);
  std::string error;
  // The returned list is as empty as one without messages; the error text is what tells the two
  // apart.
  EXPECT_TRUE(models::FindLatestMessageByVisitorId(store, "v1", 3, &error).empty());
  std::string log = testsupport::CapturedStdout();
  EXPECT_NE(error.find("1146"), std::string::npos) << error;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find("[error: Error 1146"), std::string::npos) << log;
  // Put the table back for the tests that follow in this process.
  ASSERT_EQ(models_test::Import(*db, models_test::RepoFile("import.sql"), ';', true), "");
}

}  // namespace
