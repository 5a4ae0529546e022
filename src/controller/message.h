// Moving chat messages: from the chat pages (either side), from the back
// office, and ending a visitor's live connection.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void SendMessageV2(app::App& app, web::Context& ctx);       // POST /2/message
void SendKefuMessage(app::App& app, web::Context& ctx);     // POST /kefu/message
void SendCloseMessageV2(app::App& app, web::Context& ctx);  // GET /2/message_close

}  // namespace controller
