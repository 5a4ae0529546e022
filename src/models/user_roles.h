// Links of accounts to roles (table user_role).
#pragma once

#include "models/db.h"

namespace models {

void DeleteRoleByUserId(const Arg& user_id);

}  // namespace models
