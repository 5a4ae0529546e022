// The WeChat platform's check of this server as its message server.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

// GET /micro_program: answers `echostr` when `signature` is the SHA-1 of the
// configured token, `timestamp` and `nonce`.
void GetCheckWeixinSign(app::App& app, web::Context& ctx);

}  // namespace controller
