// Agent accounts: registration, the caller's own account, the account list,
// password, avatar and client id; the administrator's edit of other accounts.
#pragma once

#include <cstddef>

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
void PostKefuEdit(app::App& app, web::Context& ctx);        // POST /kefu_edit
void PostKefuResetPass(app::App& app, web::Context& ctx);   // POST /kefu_reset_pass

// New passwords have at least this many characters (bytes: a Chinese
// character counts three, which only makes a password longer).
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr const char* kPasswordTooShortText = "密码至少需要8个字符";

}  // namespace controller
