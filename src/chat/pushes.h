// The chat pushes built from stored rows: a message to the visitor, its echo
// to the agent, a visitor's message to the agent. None of them waits.
#pragma once

#include <string>

#include "app/app.h"
#include "models/models.h"

namespace chat {

// The agent's words to the visitor, as a "message" from the agent.
void PushToVisitor(app::App& app, const std::string& visitor_id, const std::string& content, const models::User& kefu);
// The echo of the agent's own words to the agent.
void EchoToKefu(app::App& app, const std::string& visitor_id, const std::string& content, const models::User& kefu);
// The visitor's words to the agent; false when the agent holds no connection.
bool PushToKefu(app::App& app, const models::Visitor& visitor, const models::User& kefu, const std::string& content);

}  // namespace chat
