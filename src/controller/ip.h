// The IP blacklist and the visitors blocked by id: add, remove, list.
#pragma once

#include "web/context.h"

namespace controller {

void PostIpblack(web::Context& ctx);          // POST /ipblack
void DelIpblack(web::Context& ctx);           // DELETE /ipblack
void GetIpblacks(web::Context& ctx);          // GET /ipblacks_all
void GetIpblacksByKefuId(web::Context& ctx);  // GET /ipblacks
void PostVisitorBlock(web::Context& ctx);     // POST /visitor_block
void DelVisitorBlock(web::Context& ctx);      // DELETE /visitor_block
void GetVisitorBlocks(web::Context& ctx);     // GET /visitor_blocks

}  // namespace controller
