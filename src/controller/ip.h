// The IP blacklist: add, remove, list.
#pragma once

#include "web/context.h"

namespace controller {

void PostIpblack(web::Context& ctx);          // POST /ipblack
void DelIpblack(web::Context& ctx);           // DELETE /ipblack
void GetIpblacks(web::Context& ctx);          // GET /ipblacks_all
void GetIpblacksByKefuId(web::Context& ctx);  // GET /ipblacks

}  // namespace controller
