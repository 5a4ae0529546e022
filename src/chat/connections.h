// Live connections as the chat sees them: an agent's or a visitor's socket is
// registered in the hub, the visitor is announced to its agent, and the end of
// a visitor's connection (or a transfer away) tells the agent and stores the
// visitor offline.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "models/models.h"
#include "web/wsconn.h"
#include "ws/status_round.h"

namespace chat {

// Before the handshake answer: the page that sees its socket open is reachable.
void KefuConnects(app::App& app, const std::shared_ptr<web::WsConn>& conn, const models::User& kefu);
void VisitorConnects(app::App& app, const std::shared_ptr<web::WsConn>& conn, const models::Visitor& visitor);
// Once the handshake is done: the visitor is stored online (in the background).
void VisitorStaysConnected(app::App& app, const std::string& visitor_id);

// "userOnline" for the row's visitor to the agent `kefu_name`, with its last message.
void VisitorOnline(app::App& app, const std::string& kefu_name, const models::Visitor& visitor);
// Stored status 0, then "userOffline" to the agent `kefu_name`.
void VisitorOffline(app::App& app, const std::string& kefu_name, const std::string& visitor_id,
                    const std::string& visitor_name);

// The stored statuses that the hub's status round corrects.
ws::VisitorStatusStore StoredVisitorStatuses(app::App& app);

}  // namespace chat
