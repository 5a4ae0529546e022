#include "chat/connections.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "models/messages.h"
#include "models/visitors.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace chat {
namespace {

void announceOnline(app::App& app, const std::string& kefu_name, const std::string& visitor_id, const std::string& name,
                    const std::string& avator) {
  std::string last = models::FindLastMessageByVisitorId(app.db, visitor_id).content;
  nlohmann::json data{{"uid", visitor_id}, {"username", name}, {"avator", avator},
                      {"last_message", last.empty() ? "new visitor" : last}};
  ws::OneKefuMessage(app.hub, app.log, kefu_name, ws::ObjectFrame("userOnline", data));
}

// Only an entry that still holds this connection goes: a newer connection
// of the same visitor, or a forced or idle close, leaves nothing to do.
void visitorEnded(app::App& app, const std::string& id, const std::shared_ptr<web::WsConn>& c) {
  if (auto removed = app.hub.RemoveVisitorIfConn(id, c.get())) {
    tools::LogPrintln("删除用户" + id);
    VisitorOffline(app, removed->To_id, id, removed->Name);
  }
  tools::LogPrintln("read: visitor connection of " + id + " ended");
}

// The agent counts as offline from here, unless a newer tab holds the entry.
void kefuEnded(app::App& app, const std::string& name, const std::shared_ptr<web::WsConn>& c) {
  app.hub.RemoveKefuIfConn(name, c.get());
  tools::LogPrintln("read: agent connection of " + name + " ended");
}

}  // namespace

// The end is subscribed to after the entry is in, so that it finds the entry
// whenever it comes (a failed handshake is an end too).
void KefuConnects(app::App& app, const std::shared_ptr<web::WsConn>& conn, const models::User& kefu) {
  auto record = std::make_shared<ws::User>();
  record->Conn = conn;
  record->Name = kefu.nickname;
  record->Id = kefu.name;
  record->Avator = kefu.avator;
  ws::AddKefuToList(app.hub, std::move(record));
  conn->OnEnded([&app, conn, name = kefu.name] { kefuEnded(app, name, conn); });
}

void VisitorConnects(app::App& app, const std::shared_ptr<web::WsConn>& conn, const models::Visitor& visitor) {
  auto record = std::make_shared<ws::User>();
  record->Conn = conn;
  record->Name = visitor.name;
  record->Id = visitor.visitor_id;
  record->Avator = visitor.avator;
  record->To_id = visitor.to_id;
  record->UpdateTime = ws::Clock::now();
  ws::AddVisitorToList(app.hub, std::move(record));
  announceOnline(app, visitor.to_id, visitor.visitor_id, visitor.name, visitor.avator);
  conn->OnEnded([&app, conn, id = visitor.visitor_id] { visitorEnded(app, id, conn); });
}

void VisitorStaysConnected(app::App& app, const std::string& visitor_id) {
  tools::Go([&app, visitor_id] { models::UpdateVisitorStatus(app.db, visitor_id, 1); });
}

void VisitorOnline(app::App& app, const std::string& kefu_name, const models::Visitor& visitor) {
  announceOnline(app, kefu_name, visitor.visitor_id, visitor.name, visitor.avator);
}

void VisitorOffline(app::App& app, const std::string& kefu_name, const std::string& visitor_id,
                    const std::string& visitor_name) {
  models::UpdateVisitorStatus(app.db, visitor_id, 0);
  ws::OneKefuMessage(app.hub, app.log, kefu_name,
                     ws::ObjectFrame("userOffline", nlohmann::json{{"uid", visitor_id}, {"name", visitor_name}}));
}

ws::VisitorStatusStore StoredVisitorStatuses(app::App& app) {
  return {[&app] {
            std::vector<std::string> ids;
            for (models::Visitor& v : models::FindVisitorsOnline(app.db)) ids.push_back(std::move(v.visitor_id));
            return ids;
          },
          [&app](const std::vector<std::string>& ids, std::uint32_t status) {
            models::UpdateVisitorsStatus(app.db, ids, status);
          }};
}

}  // namespace chat
