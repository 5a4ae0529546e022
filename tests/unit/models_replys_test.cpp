/*
 * Runs the reply, IP block and about-page functions against a real database and checks what they
 * return and which rows they leave. The three suite names are aliases of one fixture, so each test
 * starts with empty tables and ids from 1, which lets the tests write group ids as literals. Reads
 * go through the model functions where possible; raw SQL is used to seed pages and to see rows
 * that the grouped reads would hide.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/abouts.h"
#include "models/ipblacks.h"
#include "models/replys.h"
#include "models_testdb.h"

namespace {

using ModelsReplys = models_test::DbTest;
using ModelsIpblacks = models_test::DbTest;
using ModelsAbouts = models_test::DbTest;

// Group ids are assigned in creation order from 1 after each truncate.
void Fixture(models::Store& store) {
  models::CreateReplyGroup(store, "问候", "kefu1");     // 1
  models::CreateReplyGroup(store, "售后", "kefu1");     // 2
  models::CreateReplyGroup(store, "other's", "kefu2");  // 3
  models::CreateReplyGroup(store, "空组", "kefu1");     // 4, no items
  models::CreateReplyContent(store, "1", "kefu1", "您好，请问有什么可以帮您？", "hello");
  models::CreateReplyContent(store, "2", "kefu1", "退货请在七天内申请", "refund");
  models::CreateReplyContent(store, "2", "kefu1", "换货 100% 包邮", "exchange");
  models::CreateReplyContent(store, "3", "kefu2", "kefu2 item", "k2");
  // kefu1 owns this item but not group 3, and the next item names a group that does not exist.
  // Both rows are stored, so the reads have to filter them out.
  models::CreateReplyContent(store, "3", "kefu1", "orphan: group 3 is not kefu1's", "orphan");
  models::CreateReplyContent(store, "99", "kefu1", "orphan: no such group", "orphan2");
}

// Flattens groups to text so that one comparison covers ids, names, item order and grouping: group
// 2 becomes "2:售后[refund,exchange,]", and a group without items ends in "[]".
std::vector<std::string> Shape(const std::vector<models::ReplyGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string s = g.id + ":" + g.group_name + "[";
    for (const auto& item : g.items) s += item.item_name + ",";
    out.push_back(s + "]");
  }
  return out;
}

TEST_F(ModelsReplys, GroupedReadsLeaveOutOrphanItems) {
  Fixture(store);
  // Group 4 is listed although it has no items, while the two orphans show up nowhere.
  EXPECT_EQ(Shape(models::FindReplyByUserId(store, "kefu1")),
            (std::vector<std::string>{"1:问候[hello,]", "2:售后[refund,exchange,]", "4:空组[]"}));
  std::vector<models::ReplyGroup> full = models::FindReplyByUserId(store, "kefu1");
  EXPECT_EQ(full[1].items[0].content, "退货请在七天内申请");
  EXPECT_EQ(full[1].items[0].user_id, "kefu1");
  EXPECT_EQ(full[1].items[0].group_id, "2");
  EXPECT_FALSE(full[1].items[0].id.empty());

  std::vector<models::ReplyGroup> titles = models::FindReplyTitleByUserId(store, "kefu1");
  // The titles read has to return the same groups and items in the same order as the full read;
  // only the item fields it fills differ.
  EXPECT_EQ(Shape(titles), Shape(full));
  EXPECT_EQ(titles[1].items[0].content, "") << "titles carry only item_name and group_id";
  EXPECT_EQ(titles[1].items[0].id, "");

  // A search matches item content and keeps just the matching items: refund stays, exchange in the
  // same group goes. Groups left without a match are dropped, unlike in the full read, where group
  // 4 appears empty.
  EXPECT_EQ(Shape(models::FindReplyBySearcch(store, "kefu1", "七天")), (std::vector<std::string>{"2:售后[refund,]"}));
  EXPECT_EQ(Shape(models::FindReplyBySearcch(store, "kefu1", "100%")), (std::vector<std::string>{"2:售后[exchange,]"}));
  // Both orphan items contain this word, so the empty result shows that a match still needs a
  // group owned by the same user.
  EXPECT_TRUE(models::FindReplyBySearcch(store, "kefu1", "orphan").empty());
  EXPECT_TRUE(models::FindReplyBySearcch(store, "kefu1", "no such text").empty());
  EXPECT_TRUE(models::FindReplyByUserId(store, "nobody").empty());
}

TEST_F(ModelsReplys, DeleteGroupRemovesOnlyTheOwnersRows) {
  Fixture(store);
  // The group row and its items are each matched by owner as well as by group id. kefu2's group 3
  // and item k2 stay, while kefu1's stray item under id 3 is removed.
  models::DeleteReplyGroup(store, "3", "kefu1");  // kefu2's group: nothing of kefu2 goes
  EXPECT_EQ(Shape(models::FindReplyByUserId(store, "kefu2")), (std::vector<std::string>{"3:other's[k2,]"}));
  EXPECT_EQ(db->Run("SELECT id FROM reply_item WHERE item_name = 'orphan'").rows.size(), 0u)
      << "kefu1's item of that group id goes";

  models::DeleteReplyGroup(store, "2", "kefu1");
  EXPECT_EQ(Shape(models::FindReplyByUserId(store, "kefu1")), (std::vector<std::string>{"1:问候[hello,]", "4:空组[]"}));
  // Asked in raw SQL because items whose group is gone would be invisible to FindReplyByUserId
  // even if they were still stored.
  EXPECT_EQ(db->Run("SELECT id FROM reply_item WHERE group_id = '2'").rows.size(), 0u);
}

TEST_F(ModelsReplys, ItemsByTitleUpdateAndDelete) {
  Fixture(store);
  models::ReplyItem hello = models::FindReplyItemByUserIdTitle(store, "kefu1", "hello");
  EXPECT_EQ(hello.content, "您好，请问有什么可以帮您？");
  EXPECT_EQ(models::FindReplyItemByUserIdTitle(store, "kefu2", "hello").content, "");

  // The empty title leaves item_name as it was and only the content changes. The second call
  // carries the wrong owner and must change nothing.
  models::UpdateReplyContent(store, hello.id, "kefu1", "", "new text");
  models::UpdateReplyContent(store, hello.id, "kefu2", "stolen", "stolen");
  hello = models::FindReplyItemByUserIdTitle(store, "kefu1", "hello");
  EXPECT_EQ(hello.content, "new text");
  EXPECT_EQ(hello.item_name, "hello");

  models::DeleteReplyContent(store, hello.id, "kefu2");
  EXPECT_EQ(models::FindReplyItemByUserIdTitle(store, "kefu1", "hello").id, hello.id);
  models::DeleteReplyContent(store, hello.id, "kefu1");
  EXPECT_EQ(models::FindReplyItemByUserIdTitle(store, "kefu1", "hello").id, "");
}

TEST_F(ModelsIpblacks, ListsPagesAndDeletesForEveryAgent) {
  for (int i = 0; i < 10; ++i) models::CreateIpblack(store, "10.0.0." + std::to_string(i), i % 2 ? "kefu1" : "kefu2");
  std::uint64_t id = models::CreateIpblack(store, "10.0.0.1", "kefu2");
  EXPECT_GT(id, 0u);

  models::Ipblack found = models::FindIp(store, "10.0.0.1");
  EXPECT_EQ(found.ip, "10.0.0.1");
  EXPECT_EQ(found.kefu_id, "kefu1") << "the first row";
  EXPECT_FALSE(found.create_at.IsZero());
  EXPECT_EQ(models::FindIp(store, "10.0.0.99").ip, "");

  EXPECT_EQ(models::FindIpsByKefuId(store, "kefu1").size(), 5u);
  EXPECT_EQ(models::FindIps(store, "", {}, 1, 8).size(), 8u);
  // Pages count from 1: eleven rows at eight a page leave three on page 2, and page 0 yields
  // nothing.
  EXPECT_EQ(models::FindIps(store, "", {}, 2, 8).size(), 3u);
  EXPECT_EQ(models::FindIps(store, "kefu_id = ?", {"kefu2"}, 1, 8).size(), 6u);
  EXPECT_TRUE(models::FindIps(store, "", {}, 0, 8).empty());
  EXPECT_EQ(models::CountIps(store), 11u);
  EXPECT_EQ(models::CountIps(store, "kefu_id = ?", {"kefu1"}), 5u);

  models::DeleteIpblackByIp(store, "10.0.0.1");
  EXPECT_EQ(models::FindIp(store, "10.0.0.1").ip, "");
  // The delete goes by address alone, so kefu1's and kefu2's rows both go: 11 - 2 = 9.
  EXPECT_EQ(models::CountIps(store), 9u) << "both agents' rows of that address are gone";
}

TEST_F(ModelsAbouts, FindAndUpdateNonEmptyFields) {
  db->Run("INSERT INTO about (title_cn, title_en, html_cn, page) VALUES ('首页', 'Home', '<p>old</p>', 'index')");
  db->Run("INSERT INTO about (title_cn, page) VALUES ('帮助', 'help')");

  std::vector<models::About> all = models::FindAbouts(store);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].title_cn, "首页");
  EXPECT_EQ(all[0].page, "index");
  EXPECT_EQ(all[0].title_en, "") << "only id, title_cn and page";

  // After the page key the arguments are positional, in the order title, keywords, desc (cn before
  // en each time), css_js, html_cn, html_en. Empty ones keep the stored value, so title_cn
  // survives.
  models::UpdateAbout(store, "index", "", "Home page", "", "", "", "", "", "<p>new</p>", "");
  models::About index = models::FindAboutByPage(store, "index");
  EXPECT_EQ(index.title_cn, "首页");
  EXPECT_EQ(index.title_en, "Home page");
  EXPECT_EQ(index.html_cn, "<p>new</p>");
  EXPECT_EQ(models::FindAboutByPage(store, "help").title_cn, "帮助");
  // A page that is not found comes back as a default About, recognisable by id 0.
  EXPECT_EQ(models::FindAboutByPage(store, "missing").id, 0u);
}

}  // namespace
