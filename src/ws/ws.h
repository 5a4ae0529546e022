// The real-time hub's operations over ws::Hub: registering connections, the
// pushes to agents and visitors, and the hub's background rounds.
#pragma once

#include <string>

#include "ws/hub.h"
#include "ws/protocol.h"
#include "ws/status_round.h"

namespace tools {
class DailyLogger;
}

namespace ws {

// ---- registries ----
void AddKefuToList(Hub& hub, std::shared_ptr<User> record);
void AddVisitorToList(Hub& hub, std::shared_ptr<User> record);

// ---- pushes (none of them waits for the write) ----
// False when the agent holds no connection here or on another node: the one
// presence question a message asks. A failed write goes to `log`.
bool OneKefuMessage(Hub& hub, tools::DailyLogger& log, const std::string& kefu_name, std::string frame);
void VisitorNotice(Hub& hub, const std::string& visitor_id, const std::string& text);
// "many pong" to every agent this server holds (the status round; with several
// servers each pings its own); agents whose write fails are dropped. Waits.
void SendPingToKefuClient(Hub& hub);
// The failed-ping line of the plain log.
void LogFailedKefuPing(const std::string& name);

// ---- background tasks ----
// Starts the status round over the stored statuses; the first round runs at once.
// Both run for as long as the process does, so `hub` must too.
void UpdateVisitorStatusCron(Hub& hub, VisitorStatusStore store);
void CleanVisitorExpire(Hub& hub);  // starts the idle expiry walk; returns at once

}  // namespace ws
