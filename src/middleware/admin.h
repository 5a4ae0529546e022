// The guard of the routes that only the administrator may use.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace middleware {

// Lets the request pass only for the token of a live account whose role is 1.
// Runs the token check itself when no earlier step did, so it also guards
// routes that are otherwise open. Everybody else gets {"code":403,"msg":"无权限"}.
void AdminOnly(app::App& app, web::Context& ctx);

// Whether the request carries the token of a live account whose role is 1
// (runs the token check when no earlier step did).
bool IsAdministrator(app::App& app, web::Context& ctx);

}  // namespace middleware
