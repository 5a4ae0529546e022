// The real-time hub: the two WebSocket endpoints, the pushes to agents and
// visitors, and the hub's background tasks.
#pragma once

#include <string>

#include "models/models.h"
#include "web/context.h"
#include "ws/hub.h"
#include "ws/protocol.h"

namespace ws {

// ---- endpoints ----
void NewKefuServer(web::Context& ctx);     // GET /ws_kefu (behind the agent token check)
void NewVisitorServer(web::Context& ctx);  // GET /ws_visitor?visitor_id=...

// ---- registries ----
void AddKefuToList(std::shared_ptr<User> record);
// Registers the visitor's connection, then announces it to its agent ("userOnline").
void AddVisitorToList(std::shared_ptr<User> record);
// "userOnline" for the row's visitor to the agent `kefu_name`, with its last message.
void VisitorOnline(const std::string& kefu_name, const models::Visitor& visitor);
// Stored status 0, then "userOffline" to the agent `kefu_name`.
void VisitorOffline(const std::string& kefu_name, const std::string& visitor_id, const std::string& visitor_name);

// ---- pushes (none of them waits for the write) ----
// False when the agent holds no connection here or on another node: the one
// presence question a message asks.
bool OneKefuMessage(const std::string& kefu_name, std::string frame);
void VisitorNotice(const std::string& visitor_id, const std::string& text);
// "many pong" to every agent; agents whose write fails are dropped. Waits.
void SendPingToKefuClient();
// The same for the agents this server holds (the status round; with several
// servers each pings its own).
void PingHeldKefuClients();
// The failed-ping line of the plain log.
void LogFailedKefuPing(const std::string& name);

// ---- background tasks ----
void WsServerBackend();          // starts the frame consumer; returns at once
void UpdateVisitorStatusCron();  // starts the status round; the first round runs at once
void CleanVisitorExpire();       // starts the idle expiry walk; returns at once

}  // namespace ws
