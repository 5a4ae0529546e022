// The texts an agent shows on the chat page, and a notice to every connected visitor.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetNotice(app::App& app, web::Context& ctx);          // GET /notice
void SendVisitorNotice(app::App& app, web::Context& ctx);  // GET /message_notice (behind the agent token check)

}  // namespace controller
