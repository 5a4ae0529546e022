// The IP blacklist and the visitors blocked by id: add, remove, list.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void PostIpblack(app::App& app, web::Context& ctx);          // POST /ipblack
void DelIpblack(app::App& app, web::Context& ctx);           // DELETE /ipblack
void GetIpblacks(app::App& app, web::Context& ctx);          // GET /ipblacks_all
void GetIpblacksByKefuId(app::App& app, web::Context& ctx);  // GET /ipblacks
void PostVisitorBlock(app::App& app, web::Context& ctx);     // POST /visitor_block
void DelVisitorBlock(app::App& app, web::Context& ctx);      // DELETE /visitor_block
void GetVisitorBlocks(app::App& app, web::Context& ctx);     // GET /visitor_blocks

}  // namespace controller
