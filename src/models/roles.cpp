/*
 * Lists the roles, highest id first, and updates one of them by id; SaveRole collects only
 * non-empty texts, so a field cannot be blanked through it.
 */
#include "models/roles.h"

#include "models/query.h"

namespace models {

std::vector<Role> FindRoles(Store& db) {
  return query::ReadAll<Role>(query::Run(db, "SELECT * FROM `role` ORDER BY id desc"), query::ReadRole);
}

void SaveRole(Store& db, const std::string& id, const std::string& name, const std::string& method,
              const std::string& path) {
  query::Updates set;
  set.SetIfNotEmpty("name", name);
  set.SetIfNotEmpty("method", method);
  set.SetIfNotEmpty("path", path);
  query::Update(db, "role", set, query::Where("id=?"), {id});
}

}  // namespace models
