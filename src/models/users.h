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

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateUser(const std::string& name, const std::string& password, const std::string& avator,
                         const std::string& nickname);
// Empty arguments keep the stored values. A new password clears
// password_change_required.
void UpdateUser(const std::string& name, const std::string& password, const std::string& avator,
                const std::string& nickname);
void UpdateUserPass(const std::string& name, const std::string& password);
// The administrator's edit of another account: empty texts keep the stored
// values, a role of nullopt keeps the role.
void UpdateUserById(std::uint64_t id, const std::string& nickname, const std::string& avator,
                    std::optional<std::int32_t> role);
// A password set by the administrator, which the account must replace at its next login.
void ResetUserPassById(std::uint64_t id, const std::string& password);
// The live account of that id, without its role link; an empty User when there is none.
User FindLiveUserById(std::uint64_t id);
void UpdateUserAvator(const std::string& name, const std::string& avator);
User FindUser(const std::string& name);
// The same; nothing when the database did not answer (FindUser gives an empty User then).
std::optional<User> TryFindUser(const std::string& name);
// Only accounts with a role link are found; role_name and role_id are filled.
User FindUserById(const Arg& id);
// `select` is a fixed column list such as "user.avator,user.name,user.id, role.name role_name".
User FindUserRole(const std::string& select, const Arg& id);
std::vector<User> FindUsers();
void DeleteUserById(const std::string& id);
// The accounts other than "admin" in turn, newest first; id 0 when there is none.
User FindIdleUser();

// The idle-agent turn when several servers share it. FindIdleUser asks it
// first and keeps the turn in this process when none is installed or when it
// cannot answer.
class TurnStore {
 public:
  virtual ~TurnStore() = default;
  // The position in `ids` (the accounts in their order) whose turn it is; it
  // is remembered as the last one handed out. nullopt when it cannot be told now.
  virtual std::optional<std::size_t> Next(const std::vector<std::uint64_t>& ids) = 0;
};
// At start-up, before serving.
void InstallTurnStore(std::unique_ptr<TurnStore> store);

}  // namespace models
