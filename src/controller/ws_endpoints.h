// GET /ws_kefu and GET /ws_visitor: who may connect, the upgrade, and the
// frames the connection then reads.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void NewKefuServer(app::App& app, web::Context& ctx);     // GET /ws_kefu (behind the agent token check)
void NewVisitorServer(app::App& app, web::Context& ctx);  // GET /ws_visitor?visitor_id=...

}  // namespace controller
