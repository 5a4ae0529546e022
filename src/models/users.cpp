#include "models/users.h"

#include <mutex>

#include "models/query.h"
#include "models/recent.h"

namespace models {

using query::Run;

namespace {

constexpr const char* kRoleJoins =
    " join user_role on user.id=user_role.user_id join role on user_role.role_id=role.id ";

User First(const Result& r) { return r.rows.empty() ? User{} : query::ReadUser(r.rows[0]); }

void UpdateByName(const std::string& name, query::Updates& set) {
  set.Set("updated_at", NowText());
  query::Update("user", set, query::WhereLive("user", "name = ?"), {name});
  ForgetRecentUsers();
}

}  // namespace

std::uint64_t CreateUser(const std::string& name, const std::string& password, const std::string& avator,
                         const std::string& nickname) {
  std::string now = NowText();
  Result r = Run(
      "INSERT INTO `user` (`created_at`,`updated_at`,`deleted_at`,`name`,`password`,`nickname`,`avator`,`role`) "
      "VALUES (?,?,NULL,?,?,?,?,0)",
      {now, now, name, Secret(password), nickname, avator});
  ForgetRecentUsers();
  return r.ok() ? r.insert_id : 0;
}

void UpdateUser(const std::string& name, const std::string& password, const std::string& avator,
                const std::string& nickname) {
  query::Updates set;
  set.SetIfNotEmpty("avator", avator);
  set.SetIfNotEmpty("nickname", nickname);
  if (!password.empty()) {
    set.Set("password", Secret(password));
    set.Set("password_change_required", std::int64_t{0});
  }
  UpdateByName(name, set);
}

void UpdateUserPass(const std::string& name, const std::string& password) {
  query::Updates set;
  set.Set("password", Secret(password));
  set.Set("password_change_required", std::int64_t{0});
  UpdateByName(name, set);
}

void UpdateUserById(std::uint64_t id, const std::string& nickname, const std::string& avator,
                    std::optional<std::int32_t> role) {
  query::Updates set;
  set.SetIfNotEmpty("nickname", nickname);
  set.SetIfNotEmpty("avator", avator);
  if (role) set.Set("role", std::int64_t{*role});
  if (set.empty()) return;
  set.Set("updated_at", NowText());
  query::Update("user", set, query::WhereLive("user", "id = ?"), {id});
  ForgetRecentUsers();
}

void ResetUserPassById(std::uint64_t id, const std::string& password) {
  query::Updates set;
  set.Set("password", Secret(password));
  set.Set("password_change_required", std::int64_t{1});
  set.Set("updated_at", NowText());
  query::Update("user", set, query::WhereLive("user", "id = ?"), {id});
  ForgetRecentUsers();
}

User FindLiveUserById(std::uint64_t id) {
  return First(Run("SELECT * FROM `user` " + query::WhereLive("user", "id = ?") + " LIMIT 1", {id}));
}

void UpdateUserAvator(const std::string& name, const std::string& avator) {
  query::Updates set;
  set.Set("avator", avator);
  UpdateByName(name, set);
}

User FindUser(const std::string& name) { return TryFindUser(name).value_or(User{}); }

std::optional<User> TryFindUser(const std::string& name) {
  Result r = Run("SELECT * FROM `user` " + query::WhereLive("user", "name = ?") + " ORDER BY `user`.`id` LIMIT 1", {name});
  if (!r.ok()) return std::nullopt;
  return First(r);
}

User FindUserById(const Arg& id) {
  return FindUserRole("user.*,role.name role_name,role.id role_id", id);
}

User FindUserRole(const std::string& select, const Arg& id) {
  return First(Run("SELECT " + select + " FROM `user`" + kRoleJoins + query::WhereLive("user", "user.id = ?") +
                       " ORDER BY `user`.`id` LIMIT 1",
                   {id}));
}

std::vector<User> FindUsers() {
  Result r = Run(
      "SELECT user.*,role.name role_name FROM `user` left join user_role on user.id=user_role.user_id "
      "left join role on user_role.role_id=role.id " +
      query::WhereLive("user") + " ORDER BY user.id desc");
  return query::ReadAll<User>(r, query::ReadUser);
}

void DeleteUserById(const std::string& id) {
  Run("UPDATE `user` SET `deleted_at` = ? " + query::WhereLive("user", "id = ?"), {NowText(), id});
  ForgetRecentUsers();
}

namespace {
std::unique_ptr<TurnStore>& turnStore() {
  static std::unique_ptr<TurnStore> store;
  return store;
}
}  // namespace

void InstallTurnStore(std::unique_ptr<TurnStore> store) { turnStore() = std::move(store); }

User FindIdleUser() {
  const std::string idle_users =
      "SELECT * FROM `user` " + query::WhereLive("user", "name != ?") + " ORDER BY id desc";
  if (auto& store = turnStore()) {
    // The shared turn is taken in one step in the store, so no lock is needed here.
    std::vector<User> users = query::ReadAll<User>(Run(idle_users, {"admin"}), query::ReadUser);
    if (users.empty()) return {};
    std::vector<std::uint64_t> ids;
    for (const User& u : users) ids.push_back(u.id);
    if (auto pos = store->Next(ids); pos && *pos < users.size()) return users[*pos];
  }
  static std::mutex mu;
  static std::uint64_t last = 0;
  // Held across the query, so that two callers never get the same turn.
  std::lock_guard lock(mu);
  Result r = Run(idle_users, {"admin"});
  if (r.rows.empty()) return {};
  std::vector<User> users = query::ReadAll<User>(r, query::ReadUser);
  std::size_t pos = 0;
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
