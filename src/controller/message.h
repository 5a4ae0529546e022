// Moving chat messages: from the chat pages (either side), from the back
// office, and ending a visitor's live connection.
#pragma once

#include "web/context.h"

namespace controller {

void SendMessageV2(web::Context& ctx);       // POST /2/message
void SendKefuMessage(web::Context& ctx);     // POST /kefu/message
void SendCloseMessageV2(web::Context& ctx);  // GET /2/message_close

}  // namespace controller
