/*
 * Runs the visitor functions of models against the fixture's database: creation and lookup,
 * updates, status changes for one or many rows, paging, soft deletion and counts per day. Tests
 * insert rows through AddVisitor, act through the models functions and read the result back, with
 * Ids reducing a list to its visitor ids so that order and membership are compared together. Where
 * a test needs a fixed time or a deletion mark, it writes the column with plain SQL through db,
 * after the insert, because the row has to exist first.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "models/visitors.h"
#include "models_testdb.h"

namespace {

using ModelsVisitors = models_test::DbTest;

void AddVisitor(models::Store& store, const std::string& visitor_id, const std::string& kefu) {
  models::CreateVisitor(store, "visitor", "/v.png", "1.1.1.1", kefu, visitor_id, "https://ref", "北京", "2.2.2.2",
                        "e30=");
}

std::vector<std::string> Ids(const std::vector<models::Visitor>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.visitor_id);
  return out;
}

TEST_F(ModelsVisitors, CreateAndFind) {
  AddVisitor(store, "v1", "kefu1");
  models::Visitor v = models::FindVisitorByVistorId(store, "v1");
  EXPECT_GT(v.id, 0u);
  EXPECT_EQ(v.status, 1u);
  EXPECT_EQ(v.to_id, "kefu1");
  EXPECT_EQ(v.city, "北京");
  EXPECT_EQ(v.extra, "e30=");
  EXPECT_EQ(v.created_at, v.updated_at);
  EXPECT_FALSE(v.created_at.IsZero());
  // A miss is not an error: the lookup returns a record whose id is 0, which is how the tests tell
  // that nothing was found.
  EXPECT_EQ(models::FindVisitorByVistorId(store, "nobody").id, 0u);
}

TEST_F(ModelsVisitors, UpdateKeepsEmptyFieldsAndNeverWritesStatusZero) {
  AddVisitor(store, "v1", "kefu1");
  // Apart from the visitor id, each argument is empty or 0, the values that leave a column alone,
  // so status stays 1 and the name stays "visitor".
  models::UpdateVisitor(store, "", "", "v1", 0, "", "", "", "");
  models::Visitor v = models::FindVisitorByVistorId(store, "v1");
  EXPECT_EQ(v.status, 1u);
  EXPECT_EQ(v.name, "visitor");
  EXPECT_EQ(v.refer, "https://ref");

  models::UpdateVisitorStatus(store, "v1", 0);
  EXPECT_EQ(models::FindVisitorByVistorId(store, "v1").status, 0u) << "the named column is written even as 0";

  // The row is at status 0 after the step above, so reading 1 afterwards shows that a nonzero
  // status does get written along with the other columns.
  models::UpdateVisitor(store, "张三", "/z.png", "v1", 1, "9.9.9.9", "8.8.8.8", "https://new", "bmV3");
  v = models::FindVisitorByVistorId(store, "v1");
  EXPECT_EQ(v.status, 1u);
  EXPECT_EQ(v.name, "张三");
  EXPECT_EQ(v.avator, "/z.png");
  EXPECT_EQ(v.client_ip, "9.9.9.9");
  EXPECT_EQ(v.source_ip, "8.8.8.8");
  EXPECT_EQ(v.refer, "https://new");
  EXPECT_EQ(v.extra, "bmV3");
  EXPECT_EQ(v.to_id, "kefu1") << "to_id is not touched";
  EXPECT_EQ(v.city, "北京") << "city is not touched";

  models::UpdateVisitorKefu(store, "v1", "kefu2");
  EXPECT_EQ(models::FindVisitorByVistorId(store, "v1").to_id, "kefu2");
}

TEST_F(ModelsVisitors, StatusOfManyVisitorsAtOnceTouchesOnlyThose) {
  for (const char* id : {"a", "b", "c", "d"}) AddVisitor(store, id, "kefu1");
  // An empty id list must change nothing. If it were taken as "all visitors", b and d would be
  // missing from the online list below.
  models::UpdateVisitorsStatus(store, {}, 0);
  // The unknown id matches no row and must not keep a and c from being updated.
  models::UpdateVisitorsStatus(store, {"a", "c", "nobody"}, 0);
  EXPECT_EQ(Ids(models::FindVisitorsOnline(store)), (std::vector<std::string>{"b", "d"}));
  models::UpdateVisitorsStatus(store, {"c"}, 1);
  EXPECT_EQ(models::FindVisitorByVistorId(store, "c").status, 1u);
  EXPECT_EQ(models::FindVisitorByVistorId(store, "a").status, 0u);
}

TEST_F(ModelsVisitors, PagesAreMostRecentlyUpdatedFirst) {
  for (int i = 1; i <= 20; ++i) {
    std::string id = fmt::format("v{:02}", i);
    AddVisitor(store, id, "kefu1");
    // Rows inserted in one loop can share an update time, which would leave their order open.
    // Giving each its own second settles it: v07 gets 10:00:07 and sorts before v06.
    db->Run("UPDATE visitor SET updated_at = ? WHERE visitor_id = ?", {fmt::format("2025-01-01 10:00:{:02}", i), id});
  }
  // This row keeps its insertion time, later than the times set above, so it would lead page 1 if
  // the kefu filter failed.
  AddVisitor(store, "other", "kefu2");

  EXPECT_EQ(Ids(models::FindVisitorsByKefuId(store, 1, 8, "kefu1")),
            (std::vector<std::string>{"v20", "v19", "v18", "v17", "v16", "v15", "v14", "v13"}));
  EXPECT_EQ(Ids(models::FindVisitorsByKefuId(store, 2, 8, "kefu1")),
            (std::vector<std::string>{"v12", "v11", "v10", "v09", "v08", "v07", "v06", "v05"}));
  // Two pages of 8 use up 16 of the 20 rows, so the third page holds the remaining 4 rather than a
  // full 8.
  EXPECT_EQ(Ids(models::FindVisitorsByKefuId(store, 3, 8, "kefu1")),
            (std::vector<std::string>{"v04", "v03", "v02", "v01"}));

  // With the statement log on, a query would leave a line on standard output, so an empty capture
  // shows that the database was not asked at all.
  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  EXPECT_TRUE(models::FindVisitorsByKefuId(store, 0, 8, "kefu1").empty());
  EXPECT_EQ(testsupport::CapturedStdout(), "") << "page 0 runs no statement";
}

TEST_F(ModelsVisitors, SoftDeletedVisitorCountsOnlyInTheDailyCount) {
  AddVisitor(store, "live", "kefu1");
  AddVisitor(store, "gone", "kefu1");
  // A soft delete only sets deleted_at. The row stays in the table, which is why the daily count
  // below can still see it.
  db->Run("UPDATE visitor SET deleted_at = NOW() WHERE visitor_id = 'gone'");

  EXPECT_EQ(models::FindVisitorByVistorId(store, "gone").id, 0u);
  EXPECT_EQ(Ids(models::FindVisitorsByKefuId(store, 1, 8, "kefu1")), (std::vector<std::string>{"live"}));
  EXPECT_EQ(Ids(models::FindVisitorsOnline(store)), (std::vector<std::string>{"live"}));
  EXPECT_EQ(models::CountVisitors(store), 1u);
  EXPECT_EQ(models::CountVisitorsByKefuId(store, "kefu1"), 1u);
  std::vector<models::EveryDayNum> days = models::CountVisitorsEveryDay(store, "kefu1");
  // Both visitors were created on the same day, so they form one group with num 2, while the two
  // total counts above give 1.
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].num, 2);

  models::UpdateVisitorStatus(store, "gone", 1);
  // With "live" at 0, the online list can only be empty if "gone" stays hidden too.
  models::UpdateVisitorStatus(store, "live", 0);
  EXPECT_TRUE(models::FindVisitorsOnline(store).empty()) << "updates do not reach deleted rows";
}

TEST_F(ModelsVisitors, DailyCountKeepsTheThirtyMostRecentDays) {
  db->SetStatementLog(false);
  for (int day = 0; day < 40; ++day) {
    // Day 0 gets 1 visitor, day 1 gets 2, day 2 gets 3, then day 3 starts again at 1. Neighbouring
    // days differ, so a result shifted by one day would fail the checks on num.
    for (int k = 0; k <= day % 3; ++k) {
      std::string id = fmt::format("d{}-{}", day, k);
      AddVisitor(store, id, "kefu1");
      db->Run("UPDATE visitor SET created_at = DATE_SUB('2025-03-31 12:00:00', INTERVAL ? DAY) WHERE visitor_id = ?",
              {day, id});
    }
  }
  AddVisitor(store, "elsewhere", "kefu2");
  std::vector<models::EveryDayNum> days = models::CountVisitorsEveryDay(store, "kefu1");
  // The 40 days are cut to offsets 0 to 29. The last one kept is 29 days before 03-31, which is
  // 03-02, and 29 % 3 = 2 gives it 3 visitors.
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days[0].day, "25-03-31");
  EXPECT_EQ(days[0].num, 1);
  EXPECT_EQ(days[1].day, "25-03-30");
  EXPECT_EQ(days[1].num, 2);
  EXPECT_EQ(days[29].day, "25-03-02");
  EXPECT_EQ(days[29].num, 3);
  EXPECT_TRUE(models::CountVisitorsEveryDay(store, "nobody").empty());
}

}  // namespace
