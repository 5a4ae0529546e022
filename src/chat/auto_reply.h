// The texts the service writes in the agent's name without the agent: the
// automatic replies, the hand-off text and the AI's answers.
#pragma once

#include <string>

#include "app/app.h"
#include "models/models.h"

namespace chat {

// Stores `text` as the agent's message to the visitor, then pushes it to the
// visitor (and, with `echo`, to the agent). A text that could not be stored
// is logged, with `what` naming it, and pushed to nobody: false.
bool SayAsKefu(app::App& app, const models::User& kefu, const std::string& visitor_id, const std::string& text,
               bool echo, const char* what);

// After a visitor's message went to the agent: the agent's canned reply whose
// title equals the message, about a second later; else, while the agent is
// not connected, the agent's offline text about two seconds later. Runs in
// the background; `kefu_online` is what the message's push found.
void AutoReply(app::App& app, const models::Visitor& visitor, const models::User& kefu, const std::string& content,
               bool kefu_online);

}  // namespace chat
