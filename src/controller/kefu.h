// Agent accounts: registration, the caller's own account, the account list,
// password, avatar and client id.
#pragma once

#include "web/context.h"

namespace controller {

void PostKefuRegister(web::Context& ctx);     // POST /register
void PostKefuInfo(web::Context& ctx);         // POST /kefuinfo
void GetKefuInfo(web::Context& ctx);          // GET /kefuinfo
void GetKefuInfoAll(web::Context& ctx);       // GET /userinfo
void GetKefuInfoSetting(web::Context& ctx);   // GET /kefuinfo_setting
void GetKefuList(web::Context& ctx);          // GET /kefulist
void DeleteKefuInfo(web::Context& ctx);       // DELETE /kefuinfo
void PostKefuPass(web::Context& ctx);         // POST /modifypass
void PostKefuAvator(web::Context& ctx);       // POST /modifyavator
void PostKefuClient(web::Context& ctx);       // POST /kefuinfo_client

}  // namespace controller
