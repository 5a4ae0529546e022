/*
 * Reads and writes the accounts in `user`, found by name or by id. Deleting an account only stamps
 * `deleted_at`; the look-ups and updates select through WhereLive. Each statement that writes is
 * followed by ForgetRecentUsers, so readers of the recent copies do not go on with the old row.
 * FindIdleUser is the one function with state between calls: the last turn, kept in the Store's
 * parts or in a shared TurnStore.
 */
#include "models/users.h"

#include <mutex>

#include "models/query.h"
#include "models/store_parts.h"
#include "models/recent.h"

namespace models {

using query::Run;

namespace {

// Inner joins: an account without a role link yields no row. The outer spaces separate the text
// from the table name and the WHERE clause around it.
constexpr const char* kRoleJoins =
    " join user_role on user.id=user_role.user_id join role on user_role.role_id=role.id ";

// No match and a failed statement both end as an empty User; a caller that must tell them apart
// checks r.ok() first, as TryFindUser does.
User First(const Result& r) { return r.rows.empty() ? User{} : query::ReadUser(r.rows[0]); }

// Adds `updated_at` to the caller's set, so the statement has a column to write even when the
// caller set none. The copies are dropped after the update, because a reader in between could
// otherwise store the old row again.
void UpdateByName(Store& db, const std::string& name, query::Updates& set) {
  set.Set("updated_at", NowText());
  query::Update(db, "user", set, query::WhereLive("user", "name = ?"), {name});
  ForgetRecentUsers(db);
}

}  // namespace

std::uint64_t CreateUser(Store& db, const std::string& name, const std::string& password, const std::string& avator,
                         const std::string& nickname) {
  std::string now = NowText();
  Result r =
      Run(db,
          "INSERT INTO `user` (`created_at`,`updated_at`,`deleted_at`,`name`,`password`,`nickname`,`avator`,`role`) "
          "VALUES (?,?,NULL,?,?,?,?,0)",
          {now, now, name, Secret(password), nickname, avator});
  // The role column starts as 0 and no `user_role` link is made here, so FindUserById does not
  // find the account until one exists.
  ForgetRecentUsers(db);
  return r.ok() ? r.insert_id : 0;
}

void UpdateUser(Store& db, const std::string& name, const std::string& password, const std::string& avator,
                const std::string& nickname) {
  query::Updates set;
  set.SetIfNotEmpty("avator", avator);
  set.SetIfNotEmpty("nickname", nickname);
  if (!password.empty()) {
    set.Set("password", Secret(password));
    set.Set("password_change_required", std::int64_t{0});
  }
  UpdateByName(db, name, set);
}

void UpdateUserPass(Store& db, const std::string& name, const std::string& password) {
  query::Updates set;
  set.Set("password", Secret(password));
  set.Set("password_change_required", std::int64_t{0});
  UpdateByName(db, name, set);
}

void UpdateUserById(Store& db, std::uint64_t id, const std::string& nickname, const std::string& avator,
                    std::optional<std::int32_t> role) {
  query::Updates set;
  set.SetIfNotEmpty("nickname", nickname);
  set.SetIfNotEmpty("avator", avator);
  // Tests whether a role was given, not its value: a given 0 is written.
  if (role) set.Set("role", std::int64_t{*role});
  // Has to come before `updated_at` is set, since after that the set is no longer empty and a call
  // without changes would still write.
  if (set.empty()) return;
  set.Set("updated_at", NowText());
  query::Update(db, "user", set, query::WhereLive("user", "id = ?"), {id});
  ForgetRecentUsers(db);
}

void ResetUserPassById(Store& db, std::uint64_t id, const std::string& password) {
  query::Updates set;
  set.Set("password", Secret(password));
  // Raises the flag that UpdateUser and UpdateUserPass clear when they store a new password.
  set.Set("password_change_required", std::int64_t{1});
  set.Set("updated_at", NowText());
  query::Update(db, "user", set, query::WhereLive("user", "id = ?"), {id});
  ForgetRecentUsers(db);
}

User FindLiveUserById(Store& db, std::uint64_t id) {
  return First(Run(db, "SELECT * FROM `user` " + query::WhereLive("user", "id = ?") + " LIMIT 1", {id}));
}

// Unlike UpdateUser, this writes an empty avator too, which clears the stored one.
void UpdateUserAvator(Store& db, const std::string& name, const std::string& avator) {
  query::Updates set;
  set.Set("avator", avator);
  UpdateByName(db, name, set);
}

User FindUser(Store& db, const std::string& name) { return TryFindUser(db, name).value_or(User{}); }

std::optional<User> TryFindUser(Store& db, const std::string& name) {
  Result r =
      Run(db, "SELECT * FROM `user` " + query::WhereLive("user", "name = ?") + " ORDER BY `user`.`id` LIMIT 1", {name});
  // Only a failed query gives nullopt; an unknown name gives an empty User inside the optional, so
  // callers have two cases to check.
  if (!r.ok()) return std::nullopt;
  return First(r);
}

User FindUserById(Store& db, const Arg& id) {
  return FindUserRole(db, "user.*,role.name role_name,role.id role_id", id);
}

// `select` becomes part of the SQL text and is not bound as an argument, so it must never carry
// request input.
User FindUserRole(Store& db, const std::string& select, const Arg& id) {
  return First(Run(db,
                   "SELECT " + select + " FROM `user`" + kRoleJoins + query::WhereLive("user", "user.id = ?") +
                       " ORDER BY `user`.`id` LIMIT 1",
                   {id}));
}

// Left joins keep accounts without a role link in the list; an account with two links appears
// twice.
std::vector<User> FindUsers(Store& db) {
  Result r = Run(db,
                 "SELECT user.*,role.name role_name FROM `user` left join user_role on user.id=user_role.user_id "
                 "left join role on user_role.role_id=role.id " +
                     query::WhereLive("user") + " ORDER BY user.id desc");
  return query::ReadAll<User>(r, query::ReadUser);
}

void DeleteUserById(Store& db, const std::string& id) {
  Run(db, "UPDATE `user` SET `deleted_at` = ? " + query::WhereLive("user", "id = ?"), {NowText(), id});
  ForgetRecentUsers(db);
}

User FindIdleUser(Store& db) {
  const std::string idle_users =
      "SELECT * FROM `user` " + query::WhereLive("user", "name != ?") + " ORDER BY id desc";
  Store::Parts& parts = db.parts();
  if (auto& store = parts.shared_turn) {
    // The shared turn is taken in one step in the store, so no lock is needed here.
    std::vector<User> users = query::ReadAll<User>(Run(db, idle_users, {"admin"}), query::ReadUser);
    if (users.empty()) return {};
    std::vector<std::uint64_t> ids;
    // Same order as `users`, so the position Next returns can index that list.
    for (const User& u : users) ids.push_back(u.id);
    // Without an answer, or with a position past the end, control falls through to the turn kept
    // in this process.
    if (auto pos = store->Next(ids); pos && *pos < users.size()) return users[*pos];
  }
  std::uint64_t& last = parts.last_turn;
  // Held across the query, so that two callers never get the same turn.
  std::lock_guard lock(parts.turn_mu);
  Result r = Run(db, idle_users, {"admin"});
  if (r.rows.empty()) return {};
  std::vector<User> users = query::ReadAll<User>(r, query::ReadUser);
  std::size_t pos = 0;
  // With ids 9, 7, 4 and last 7, i is 1 and pos becomes 2, giving 4; after 4 it wraps to 0, giving
  // 9. If the last account has left the list, or none was handed out yet, pos stays 0 and the
  // newest account is taken.
  if (last != 0) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (users[i].id == last) {
        pos = i + 1 < users.size() ? i + 1 : 0;
        break;
      }
    }
  }
  last = users[pos].id;
  return users[pos];
}

}  // namespace models
