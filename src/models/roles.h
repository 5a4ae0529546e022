// Roles (table role).
#pragma once

#include <string>
#include <vector>

#include "models/models.h"
#include "models/store.h"

namespace models {

std::vector<Role> FindRoles(Store& db);
// Empty arguments keep the stored values.
void SaveRole(Store& db, const std::string& id, const std::string& name, const std::string& method,
              const std::string& path);

}  // namespace models
