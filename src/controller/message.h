// Moving chat messages: from the chat pages (either side), from the back
// office, and ending a visitor's live connection.
#pragma once

#include "web/context.h"

namespace controller {

// The hand-off text that follows the AI answers of a connection.
inline constexpr const char* kAIHandOffText = "ai次数用完将进入人工坐席。。。";
inline constexpr int kAIAnswersPerConnection = 3;

void SendMessageV2(web::Context& ctx);       // POST /2/message
void SendKefuMessage(web::Context& ctx);     // POST /kefu/message
void SendCloseMessageV2(web::Context& ctx);  // GET /2/message_close

}  // namespace controller
