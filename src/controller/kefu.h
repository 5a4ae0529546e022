// Agent accounts: registration, the caller's own account, the account list,
// password, avatar and client id; the administrator's edit of other accounts.
#pragma once

#include <cstddef>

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
void PostKefuEdit(web::Context& ctx);         // POST /kefu_edit
void PostKefuResetPass(web::Context& ctx);    // POST /kefu_reset_pass

// New passwords have at least this many characters (bytes: a Chinese
// character counts three, which only makes a password longer).
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr const char* kPasswordTooShortText = "密码至少需要8个字符";

}  // namespace controller
