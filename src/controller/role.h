// Roles of the back office.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetRoleList(app::App& app, web::Context& ctx);  // GET /roles
void PostRole(app::App& app, web::Context& ctx);     // POST /role

}  // namespace controller
