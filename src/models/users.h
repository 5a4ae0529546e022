// Agent accounts (table user).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateUser(const std::string& name, const std::string& password, const std::string& avator,
                         const std::string& nickname);
// Empty arguments keep the stored values.
void UpdateUser(const std::string& name, const std::string& password, const std::string& avator,
                const std::string& nickname);
void UpdateUserPass(const std::string& name, const std::string& password);
void UpdateUserAvator(const std::string& name, const std::string& avator);
User FindUser(const std::string& name);
// Only accounts with a role link are found; role_name and role_id are filled.
User FindUserById(const Arg& id);
// `select` is a fixed column list such as "user.avator,user.name,user.id, role.name role_name".
User FindUserRole(const std::string& select, const Arg& id);
std::vector<User> FindUsers();
void DeleteUserById(const std::string& id);
// The accounts other than "admin" in turn, newest first; id 0 when there is none.
User FindIdleUser();

}  // namespace models
