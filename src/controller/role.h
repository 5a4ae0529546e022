// Roles of the back office.
#pragma once

#include "web/context.h"

namespace controller {

void GetRoleList(web::Context& ctx);  // GET /roles
void PostRole(web::Context& ctx);     // POST /role

}  // namespace controller
