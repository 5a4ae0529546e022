// Which agent a visitor talks to: the agent for a new chat, the colleagues an
// agent can hand a visitor to, and the transfer itself.
#pragma once

#include "web/context.h"

namespace controller {

void GetIdleKefu(web::Context& ctx);       // GET /kefu_idle
void GetOtherKefuList(web::Context& ctx);  // GET /other_kefulist
void PostTransKefu(web::Context& ctx);     // GET /trans_kefu

}  // namespace controller
