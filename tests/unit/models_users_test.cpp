/*
 * Tests accounts, roles and the choice of the next idle agent against the test database. Each test
 * starts from empty tables, so role ids can be written as 1 and 2, and accounts are created
 * through the model functions while roles and links are inserted by raw SQL. Lookups signal a miss
 * by a record with id 0. The idle-agent tests depend on call order, because each FindIdleUser call
 * moves on from the account returned before.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "models/roles.h"
#include "models/user_client.h"
#include "models/user_roles.h"
#include "models/users.h"
#include "models_testdb.h"

namespace {

using ModelsUsers = models_test::DbTest;

// An ASSERT in a helper leaves only the helper; the calling test goes on with the failure
// recorded.
void LinkRole(models::Db& db, std::uint64_t user_id, int role_id) {
  ASSERT_TRUE(db.Run("INSERT INTO user_role (user_id, role_id) VALUES (?, ?)", {user_id, role_id}).ok());
}

void AddRole(models::Db& db, const char* name) {
  ASSERT_TRUE(db.Run("INSERT INTO role (name, method, path) VALUES (?, 'GET', '/x')", {name}).ok());
}

TEST_F(ModelsUsers, SoftDeletedAccountIsInvisibleAndItsNameCanBeTakenAgain) {
  AddRole(*db, "客服");
  std::uint64_t ann = models::CreateUser(store, "ann", "digest-1", "/a.png", "Ann");
  ASSERT_GT(ann, 0u);
  // FindUserById finds only accounts with a role link. Without this link the id lookup after the
  // delete would be empty for the wrong reason.
  LinkRole(*db, ann, 1);
  ASSERT_EQ(models::FindUser(store, "ann").id, ann);

  models::DeleteUserById(store, std::to_string(ann));
  EXPECT_EQ(models::FindUser(store, "ann").id, 0u);
  EXPECT_EQ(models::FindUserById(store, ann).id, 0u);
  EXPECT_TRUE(models::FindUsers(store).empty());
  EXPECT_EQ(models::FindIdleUser(store).id, 0u);

  // Raw SQL shows that the row is still there and only marked; the text of the mark is kept to
  // compare after the second delete.
  models::Result raw = db->Run("SELECT deleted_at FROM user WHERE id = ?", {ann});
  ASSERT_EQ(raw.rows.size(), 1u);
  std::string deleted_at = raw.rows[0].Text("deleted_at");
  EXPECT_FALSE(deleted_at.empty());

  // Deleting again, or an id that matches nothing, changes nothing.
  models::DeleteUserById(store, std::to_string(ann));
  models::DeleteUserById(store, "999");
  EXPECT_EQ(db->Run("SELECT deleted_at FROM user WHERE id = ?", {ann}).rows[0].Text("deleted_at"), deleted_at);

  std::uint64_t again = models::CreateUser(store, "ann", "digest-2", "/b.png", "Ann 2");
  // The new account gets its own, higher id and does not revive the old row.
  ASSERT_GT(again, ann);
  models::User found = models::FindUser(store, "ann");
  EXPECT_EQ(found.id, again);
  EXPECT_EQ(found.nickname, "Ann 2");
  EXPECT_EQ(found.role, 0);
  EXPECT_FALSE(found.deleted_at.has_value());
  EXPECT_FALSE(found.created_at.IsZero());
}

TEST_F(ModelsUsers, UpdatesWriteNonEmptyFieldsOrTheNamedColumn) {
  models::CreateUser(store, "bob", "old-digest", "/old.png", "Old");
  // Pinned to an old date so that the check after the steps can tell that the updates moved it.
  db->Run("UPDATE user SET updated_at = '2020-01-01 00:00:00'");

  // The steps run in order on the same account, so each expectation includes what earlier ones
  // wrote: "New" from the second step is still expected in the last. The lambdas capture nothing,
  // which lets them convert to plain function pointers.
  struct Step {
    const char* what;
    void (*apply)(models::Store& store);
    const char* password;
    const char* avator;
    const char* nickname;
  };
  const Step steps[] = {
      {"all empty keeps everything", [](models::Store& store) { models::UpdateUser(store, "bob", "", "", ""); },
       "old-digest", "/old.png", "Old"},
      {"nickname only", [](models::Store& store) { models::UpdateUser(store, "bob", "", "", "New"); }, "old-digest",
       "/old.png", "New"},
      {"digest replaces", [](models::Store& store) { models::UpdateUser(store, "bob", "new-digest", "/new.png", ""); },
       "new-digest", "/new.png", "New"},
      {"named column written even when empty", [](models::Store& store) { models::UpdateUserAvator(store, "bob", ""); },
       "new-digest", "", "New"},
      {"password by name", [](models::Store& store) { models::UpdateUserPass(store, "bob", "third"); }, "third", "",
       "New"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.apply(store);
    models::User u = models::FindUser(store, "bob");
    EXPECT_EQ(u.password, s.password);
    EXPECT_EQ(u.avator, s.avator);
    EXPECT_EQ(u.nickname, s.nickname);
  }
  EXPECT_NE(models::FindUser(store, "bob").updated_at.Format(), "2020-01-01 00:00:00");
}

TEST_F(ModelsUsers, PasswordDigestsNeverReachTheStatementLog) {
  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  models::CreateUser(store, "carol", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", "", "Carol");
  models::UpdateUser(store, "carol", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2", "", "");
  models::UpdateUserPass(store, "carol", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3");
  std::string log = testsupport::CapturedStdout();
  // The three digests differ only in their last character, so one search for the common part
  // covers all three statements.
  EXPECT_EQ(log.find("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::string::npos) << log;
  // Finding the account name proves that the statements were captured; an empty log would pass the
  // check above for nothing.
  EXPECT_NE(log.find("'carol'"), std::string::npos) << log;
  EXPECT_EQ(models::FindUser(store, "carol").password, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3");
}

TEST_F(ModelsUsers, RoleJoins) {
  AddRole(*db, "管理员");
  AddRole(*db, "客服");
  std::uint64_t linked = models::CreateUser(store, "linked", "d", "", "L");
  std::uint64_t bare = models::CreateUser(store, "bare", "d", "", "B");
  std::uint64_t twice = models::CreateUser(store, "twice", "d", "", "T");
  LinkRole(*db, linked, 2);
  LinkRole(*db, twice, 1);
  LinkRole(*db, twice, 2);

  models::User u = models::FindUserById(store, linked);
  EXPECT_EQ(u.id, linked);
  EXPECT_EQ(u.name, "linked");
  EXPECT_EQ(u.role_name, "客服");
  EXPECT_EQ(u.role_id, "2");
  EXPECT_EQ(models::FindUserById(store, std::to_string(linked)).id, linked) << "the id may come as text";
  EXPECT_EQ(models::FindUserById(store, bare).id, 0u) << "no role link, not found";

  // The caller chooses the columns, and fields not selected keep their defaults. The alias
  // role_name is what fills the role name.
  models::User partial = models::FindUserRole(store, "user.avator,user.name,user.id, role.name role_name", linked);
  EXPECT_EQ(partial.id, linked);
  EXPECT_EQ(partial.role_name, "客服");
  EXPECT_EQ(partial.nickname, "");
  EXPECT_TRUE(partial.created_at.IsZero());

  // The list keeps accounts without a role, with an empty role name, unlike FindUserById. An
  // account appears once per role, so three accounts give four entries.
  std::vector<models::User> all = models::FindUsers(store);
  std::vector<std::pair<std::string, std::string>> got;
  for (const models::User& x : all) got.emplace_back(x.name, x.role_name);
  // Newest first; the account with two roles twice.
  ASSERT_EQ(got.size(), 4u);
  // The order of the two entries of "twice" is left open, so their role names are not compared.
  EXPECT_EQ(got[0].first, "twice");
  EXPECT_EQ(got[1].first, "twice");
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"bare", ""}));
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"linked", "客服"}));

  models::DeleteRoleByUserId(store, twice);
  EXPECT_EQ(db->Run("SELECT id FROM user_role WHERE user_id = ?", {twice}).rows.size(), 0u);
  // The one remaining link is that of "linked"; the delete is limited to the given user.
  EXPECT_EQ(db->Run("SELECT id FROM user_role").rows.size(), 1u);
}

TEST_F(ModelsUsers, IdleUserTakesTurnsAndSkipsAdmin) {
  EXPECT_EQ(models::FindIdleUser(store).id, 0u) << "no accounts";
  models::CreateUser(store, "admin", "d", "", "");
  // admin is passed over even when it is the only account, so the result is the same as with no
  // accounts.
  EXPECT_EQ(models::FindIdleUser(store).id, 0u) << "only admin";

  std::uint64_t a = models::CreateUser(store, "a", "d", "", "");
  EXPECT_EQ(models::FindIdleUser(store).id, a);
  EXPECT_EQ(models::FindIdleUser(store).id, a) << "a single account every time";
  std::uint64_t b = models::CreateUser(store, "b", "d", "", "");
  std::uint64_t c = models::CreateUser(store, "c", "d", "", "");

  // The remembered id is a; the list is c, b, a, so the turn after a wraps to c.
  std::vector<std::uint64_t> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(models::FindIdleUser(store).id);
  EXPECT_EQ(turns, (std::vector<std::uint64_t>{c, b, a, c}));

  // A new account joins at its place in the descending order; after c comes b.
  std::uint64_t d = models::CreateUser(store, "d", "d", "", "");
  // The list is now d, c, b, a and the last turn was c, so b and a follow and the turn wraps to d.
  EXPECT_EQ(models::FindIdleUser(store).id, b);
  EXPECT_EQ(models::FindIdleUser(store).id, a);
  EXPECT_EQ(models::FindIdleUser(store).id, d);
  // The remembered account is deleted: start again from the top.
  models::DeleteUserById(store, std::to_string(d));
  // The remembered d is no longer in the list c, b, a, so there is no place to continue from and
  // the first entry is taken.
  EXPECT_EQ(models::FindIdleUser(store).id, c);
}

TEST_F(ModelsUsers, ConcurrentIdleChoicesShareTheTurns) {
  for (const char* n : {"x", "y", "z"}) models::CreateUser(store, n, "d", "", "");
  db->SetStatementLog(false);
  std::mutex mu;
  std::map<std::uint64_t, int> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Called outside the lock so that the threads really compete for turns; the mutex protects
        // only the map.
        std::uint64_t id = models::FindIdleUser(store).id;
        std::lock_guard lock(mu);
        ++counts[id];
      }
    });
  }
  // After the joins no other thread touches counts, so it can be read without the lock.
  for (auto& t : threads) t.join();
  ASSERT_EQ(counts.size(), 3u);
  // 6 threads with 10 calls each make 60 choices, 20 for each of 3 accounts. A turn handed out
  // twice or skipped would upset the equal counts.
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 20) << "account " << id;
}

TEST_F(ModelsUsers, RolesListAndSaveNonEmptyFields) {
  AddRole(*db, "first");
  AddRole(*db, "second");
  std::vector<models::Role> roles = models::FindRoles(store);
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].name, "second");
  EXPECT_EQ(roles[0].id, "2");

  models::SaveRole(store, "1", "renamed", "", "/new");
  // With every field empty the call must leave the role as it is, including the values written
  // just before.
  models::SaveRole(store, "1", "", "", "");
  // Roles come newest first, so index 1 is the role with id 1. Its method is still GET because the
  // update passed an empty one.
  models::Role r = models::FindRoles(store)[1];
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/new");
}

TEST_F(ModelsUsers, UserClientGetsLocalCreationTime) {
  std::uint64_t id = models::CreateUserClient(store, "kefu1", "client-abc");
  ASSERT_GT(id, 0u);
  models::Result r = db->Run("SELECT kefu, client_id, created_at FROM user_client WHERE id = ?", {id});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].Text("client_id"), "client-abc");
  models::LocalTime at = models::LocalTime::Parse(r.rows[0].Text("created_at"));
  // The stored text is read back as local time, so a value written in UTC would be off by the
  // zone's offset wherever that is not zero. Five seconds either way allow for a slow run and for
  // the dropped fraction.
  EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                      at.TimePoint())
                         .count()),
            5);
}

}  // namespace
