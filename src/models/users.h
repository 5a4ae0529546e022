// Agent accounts (table user).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateUser(Store& db, const std::string& name, const std::string& password, const std::string& avator,
                         const std::string& nickname);
// Empty arguments keep the stored values. A new password clears
// password_change_required.
void UpdateUser(Store& db, const std::string& name, const std::string& password, const std::string& avator,
                const std::string& nickname);
void UpdateUserPass(Store& db, const std::string& name, const std::string& password);
// The administrator's edit of another account: empty texts keep the stored
// values, a role of nullopt keeps the role.
void UpdateUserById(Store& db, std::uint64_t id, const std::string& nickname, const std::string& avator,
                    std::optional<std::int32_t> role);
// A password set by the administrator, which the account must replace at its next login.
void ResetUserPassById(Store& db, std::uint64_t id, const std::string& password);
// The live account of that id, without its role link; an empty User when there is none.
User FindLiveUserById(Store& db, std::uint64_t id);
void UpdateUserAvator(Store& db, const std::string& name, const std::string& avator);
User FindUser(Store& db, const std::string& name);
// The same; nothing when the database did not answer (FindUser gives an empty User then).
std::optional<User> TryFindUser(Store& db, const std::string& name);
// Only accounts with a role link are found; role_name and role_id are filled.
User FindUserById(Store& db, const Arg& id);
// `select` is a fixed column list such as "user.avator,user.name,user.id, role.name role_name".
User FindUserRole(Store& db, const std::string& select, const Arg& id);
std::vector<User> FindUsers(Store& db);
void DeleteUserById(Store& db, const std::string& id);
// The accounts other than "admin" in turn, newest first; id 0 when there is none.
User FindIdleUser(Store& db);

}  // namespace models
