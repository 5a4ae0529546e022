// Which agent a visitor talks to: the agent for a new chat, the colleagues an
// agent can hand a visitor to, and the transfer itself.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetIdleKefu(app::App& app, web::Context& ctx);       // GET /kefu_idle
void GetOtherKefuList(app::App& app, web::Context& ctx);  // GET /other_kefulist
void PostTransKefu(app::App& app, web::Context& ctx);     // GET /trans_kefu

}  // namespace controller
