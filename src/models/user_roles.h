// Links of accounts to roles (table user_role).
#pragma once

#include "models/db.h"
#include "models/store.h"

namespace models {

void DeleteRoleByUserId(Store& db, const Arg& user_id);

}  // namespace models
