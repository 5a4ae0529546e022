// A visitor's conversation as the chat page and the back office read it.
#pragma once

#include <string>

#include "app/app.h"
#include "web/context.h"

namespace controller {

// One line of a conversation.
struct ChatMessage {
  std::string Time;  // created_at, "YYYY-MM-DD hh:mm:ss"
  std::string Content;
  std::string MesType;
  std::string Name;    // the agent's nickname for "kefu", else the visitor's name
  std::string Avator;  // likewise
};

// Largest page of GET /2/messagesPages.
inline constexpr std::uint64_t kMaxMessagePageSize = 20;

void GetMessagesV2(app::App& app, web::Context& ctx);     // GET /2/messages (marks the conversation read)
void GetMessagespages(app::App& app, web::Context& ctx);  // GET /2/messagesPages
// GET /2/unread_counts: visitor id → unread messages to the calling agent
// from each of its visitors; marks nothing read.
void GetUnreadCounts(app::App& app, web::Context& ctx);
// GET /messages, GET and POST /message_status (marks the conversation read)
void GetVisitorMessage(app::App& app, web::Context& ctx);

}  // namespace controller
