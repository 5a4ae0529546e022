// Agent accounts: registration, the caller's own account, the account list,
// password, avatar and client id.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void PostKefuRegister(app::App& app, web::Context& ctx);    // POST /register
void PostKefuInfo(app::App& app, web::Context& ctx);        // POST /kefuinfo
void GetKefuInfo(app::App& app, web::Context& ctx);         // GET /kefuinfo
void GetKefuInfoAll(app::App& app, web::Context& ctx);      // GET /userinfo
void GetKefuInfoSetting(app::App& app, web::Context& ctx);  // GET /kefuinfo_setting
void GetKefuList(app::App& app, web::Context& ctx);         // GET /kefulist
void DeleteKefuInfo(app::App& app, web::Context& ctx);      // DELETE /kefuinfo
void PostKefuPass(app::App& app, web::Context& ctx);        // POST /modifypass
void PostKefuAvator(app::App& app, web::Context& ctx);      // POST /modifyavator
void PostKefuClient(app::App& app, web::Context& ctx);      // POST /kefuinfo_client

}  // namespace controller
