#include "chat/connections.h"

#include <nlohmann/json.hpp>

#include "models/messages.h"
#include "models/visitors.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace chat {
namespace {

void announceOnline(const std::string& kefu_name, const std::string& visitor_id, const std::string& name,
                    const std::string& avator) {
  std::string last = models::FindLastMessageByVisitorId(visitor_id).content;
  nlohmann::json data{{"uid", visitor_id}, {"username", name}, {"avator", avator},
                      {"last_message", last.empty() ? "new visitor" : last}};
  ws::OneKefuMessage(kefu_name, ws::ObjectFrame("userOnline", data));
}

// Only an entry that still holds this connection goes: a newer connection
// of the same visitor, or a forced or idle close, leaves nothing to do.
void visitorEnded(const std::string& id, const std::shared_ptr<web::WsConn>& c) {
  if (auto removed = ws::CurrentHub().RemoveVisitorIfConn(id, c.get())) {
    tools::LogPrintln("删除用户" + id);
    VisitorOffline(removed->To_id, id, removed->Name);
  }
  tools::LogPrintln("read: visitor connection of " + id + " ended");
}

// The agent counts as offline from here, unless a newer tab holds the entry.
void kefuEnded(const std::string& name, const std::shared_ptr<web::WsConn>& c) {
  ws::CurrentHub().RemoveKefuIfConn(name, c.get());
  tools::LogPrintln("read: agent connection of " + name + " ended");
}

}  // namespace

// The end is subscribed to after the entry is in, so that it finds the entry
// whenever it comes (a failed handshake is an end too).
void KefuConnects(const std::shared_ptr<web::WsConn>& conn, const models::User& kefu) {
  auto record = std::make_shared<ws::User>();
  record->Conn = conn;
  record->Name = kefu.nickname;
  record->Id = kefu.name;
  record->Avator = kefu.avator;
  ws::AddKefuToList(std::move(record));
  conn->OnEnded([conn, name = kefu.name] { kefuEnded(name, conn); });
}

void VisitorConnects(const std::shared_ptr<web::WsConn>& conn, const models::Visitor& visitor) {
  auto record = std::make_shared<ws::User>();
  record->Conn = conn;
  record->Name = visitor.name;
  record->Id = visitor.visitor_id;
  record->Avator = visitor.avator;
  record->To_id = visitor.to_id;
  record->UpdateTime = ws::Clock::now();
  ws::AddVisitorToList(std::move(record));
  announceOnline(visitor.to_id, visitor.visitor_id, visitor.name, visitor.avator);
  conn->OnEnded([conn, id = visitor.visitor_id] { visitorEnded(id, conn); });
}

void VisitorStaysConnected(const std::string& visitor_id) {
  tools::Go([visitor_id] { models::UpdateVisitorStatus(visitor_id, 1); });
}

void VisitorOnline(const std::string& kefu_name, const models::Visitor& visitor) {
  announceOnline(kefu_name, visitor.visitor_id, visitor.name, visitor.avator);
}

void VisitorOffline(const std::string& kefu_name, const std::string& visitor_id, const std::string& visitor_name) {
  models::UpdateVisitorStatus(visitor_id, 0);
  ws::OneKefuMessage(kefu_name,
                     ws::ObjectFrame("userOffline", nlohmann::json{{"uid", visitor_id}, {"name", visitor_name}}));
}

ws::VisitorStatusStore StoredVisitorStatuses() {
  return {[] {
            std::vector<std::string> ids;
            for (models::Visitor& v : models::FindVisitorsOnline()) ids.push_back(std::move(v.visitor_id));
            return ids;
          },
          models::UpdateVisitorsStatus};
}

}  // namespace chat
