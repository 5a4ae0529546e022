// Roles (table role).
#pragma once

#include <string>
#include <vector>

#include "models/models.h"

namespace models {

std::vector<Role> FindRoles();
// Empty arguments keep the stored values.
void SaveRole(const std::string& id, const std::string& name, const std::string& method, const std::string& path);

}  // namespace models
