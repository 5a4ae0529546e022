#include <string>

#include <gtest/gtest.h>

#include "models/db.h"
#include "models/ipblacks.h"
#include "models/recent.h"
#include "models/replys.h"
#include "models/store.h"
#include "models/users.h"
#include "models/visitor_blocks.h"
#include "models/visitors.h"
#include "models_testdb.h"

namespace {

using ModelsRecent = models_test::DbTest;

// The copies are what is read: a change behind the models' back stays
// unseen until they are forgotten, while every write through the models is
// seen at once.
TEST_F(ModelsRecent, CopiesServeReadsAndWritesThroughTheModelsForgetThem) {
  EXPECT_EQ(models::RecentVisitor(store, "v1").id, 0u);
  models::CreateVisitor(store, "访客A", "/a.png", "", "kefu1", "v1", "", "", "", "");
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客A")
      << "a new visitor is not hidden by the copy of its absence";
  models::UpdateVisitor(store, "访客B", "", "v1", 0, "", "", "", "");
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客B");
  ASSERT_TRUE(db->RunText("UPDATE `visitor` SET `name` = 'behind' WHERE visitor_id = 'v1'").ok());
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客B") << "the copy is used";
  models::ForgetAllRecent(store);
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "behind");

  ASSERT_NE(models::CreateUser(store, "kefu1", "secret", "/k.png", "小李"), 0u);
  EXPECT_EQ(models::RecentUser(store, "kefu1").nickname, "小李");
  models::UpdateUser(store, "kefu1", "", "", "小王");
  EXPECT_EQ(models::RecentUser(store, "kefu1").nickname, "小王");
  models::DeleteUserById(store, std::to_string(models::FindUser(store, "kefu1").id));
  EXPECT_EQ(models::RecentUser(store, "kefu1").id, 0u);
}

// The copies belong to their Store: another application on the same database
// (each test builds its own) reads the table, not a copy the first one holds.
TEST_F(ModelsRecent, EachStoreKeepsCopiesOfItsOwn) {
  models::CreateVisitor(store, "访客A", "/a.png", "", "kefu1", "v1", "", "", "", "");
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客A");
  ASSERT_TRUE(db->RunText("UPDATE `visitor` SET `name` = 'behind' WHERE visitor_id = 'v1'").ok());
  models::Store other(db);
  EXPECT_EQ(models::RecentVisitor(other, "v1").name, "behind");
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客A") << "the first Store's copy is its own";
  models::ForgetAllRecent(other);
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客A") << "forgetting in one Store leaves the other's copies";
}

// The accounts agent tokens name: a copy that a change behind the models'
// back leaves (another server deleted the account), that every write of
// accounts through the models forgets, and "no answer" apart from "no account".
TEST_F(ModelsRecent, AccountIdsOfTokensAreCopiesThatAccountWritesForget) {
  const std::uint64_t first = models::CreateUser(store, "kefu1", "secret", "/k.png", "小李");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(models::RecentAccountId(store, "kefu1"), first);
  ASSERT_TRUE(db->RunText("DELETE FROM `user` WHERE name = 'kefu1'").ok());
  EXPECT_EQ(models::RecentAccountId(store, "kefu1"), first) << "the copy is used";
  const std::uint64_t second = models::CreateUser(store, "kefu1", "secret", "/k.png", "小李");
  EXPECT_EQ(models::RecentAccountId(store, "kefu1"), second);
  models::DeleteUserById(store, std::to_string(second));
  EXPECT_EQ(models::RecentAccountId(store, "kefu1"), 0u);

  models::ForgetAllRecent(store);
  store.SetSharedDB(nullptr);
  EXPECT_EQ(models::RecentAccountId(store, "kefu1"), std::nullopt);
}

// Without an answer from the database the message route must not say "no
// such user": the look-up throws, and nothing of it is kept for later.
TEST_F(ModelsRecent, AnUnansweredLookupThrowsAndIsNotKept) {
  ASSERT_NE(models::CreateUser(store, "kefu1", "secret", "/k.png", "小李"), 0u);
  models::CreateVisitor(store, "访客A", "/a.png", "", "kefu1", "v1", "", "", "", "");
  models::ForgetAllRecent(store);
  store.SetSharedDB(nullptr);
  EXPECT_THROW(models::RecentUser(store, "kefu1"), models::LookupFailed);
  EXPECT_THROW(models::RecentVisitor(store, "v1"), models::LookupFailed);
  EXPECT_EQ(models::FindUser(store, "kefu1").id, 0u) << "the plain look-up still answers an empty row";
  store.SetSharedDB(db);
  EXPECT_EQ(models::RecentUser(store, "kefu1").nickname, "小李");
  EXPECT_EQ(models::RecentVisitor(store, "v1").name, "访客A");
}

TEST_F(ModelsRecent, BlacklistFollowsTheTableAsTheColumnCompares) {
  EXPECT_FALSE(models::RecentIpListed(store, "2001:db8::1"));
  ASSERT_NE(models::CreateIpblack(store, "2001:DB8::1", "kefu1"), 0u);
  EXPECT_TRUE(models::RecentIpListed(store, "2001:db8::1")) << "without regard to case";
  EXPECT_TRUE(models::RecentIpListed(store, "2001:db8::1  ")) << "nor trailing blanks";
  EXPECT_FALSE(models::RecentIpListed(store, "2001:db8::2"));
  models::DeleteIpblackByIp(store, "2001:db8::1");
  EXPECT_FALSE(models::RecentIpListed(store, "2001:DB8::1"));
}

TEST_F(ModelsRecent, ReplyOwnersAreKnownAsSoonAsTheyWriteOne) {
  EXPECT_FALSE(models::RecentHasReplyItems(store, "kefu1"));
  models::CreateReplyContent(store, "1", "kefu1", "您好", "hello");
  EXPECT_TRUE(models::RecentHasReplyItems(store, "kefu1"));
  EXPECT_FALSE(models::RecentHasReplyItems(store, "kefu2"));
  models::DeleteReplyGroup(store, "1", "kefu1");
  EXPECT_FALSE(models::RecentHasReplyItems(store, "kefu1"));
}

// A block through the models is seen at once, one behind their back after
// ForgetAllRecent, another Store reads the table, and a look-up without an
// answer lets the visitor through.
TEST_F(ModelsRecent, BlockedVisitorsAreCopiesOfTheirStore) {
  EXPECT_FALSE(models::RecentVisitorBlocked(store, "v1"));
  ASSERT_TRUE(models::CreateVisitorBlock(store, "v1", "kefu1"));
  EXPECT_TRUE(models::RecentVisitorBlocked(store, "v1"));
  EXPECT_FALSE(models::RecentVisitorBlocked(store, "v2"));
  models::DeleteVisitorBlock(store, "v1");
  EXPECT_FALSE(models::RecentVisitorBlocked(store, "v1"));

  ASSERT_TRUE(db->RunText("INSERT INTO `visitor_block` (`visitor_id`,`kefu_id`,`create_at`) "
                          "VALUES ('v1','kefu1',NOW())").ok());
  EXPECT_FALSE(models::RecentVisitorBlocked(store, "v1")) << "the copy is used";
  models::Store other(db);
  EXPECT_TRUE(models::RecentVisitorBlocked(other, "v1"));
  models::ForgetAllRecent(store);
  EXPECT_TRUE(models::RecentVisitorBlocked(store, "v1"));

  models::ForgetAllRecent(store);
  store.SetSharedDB(nullptr);
  EXPECT_FALSE(models::RecentVisitorBlocked(store, "v1"));
}

}  // namespace
