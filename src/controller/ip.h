// The IP blacklist: add, remove, list.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void PostIpblack(app::App& app, web::Context& ctx);          // POST /ipblack
void DelIpblack(app::App& app, web::Context& ctx);           // DELETE /ipblack
void GetIpblacks(app::App& app, web::Context& ctx);          // GET /ipblacks_all
void GetIpblacksByKefuId(app::App& app, web::Context& ctx);  // GET /ipblacks

}  // namespace controller
