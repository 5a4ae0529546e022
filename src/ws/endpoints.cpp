// GET /ws_kefu and GET /ws_visitor: the upgrade, the registration and the
// end of a connection.
#include <nlohmann/json.hpp>

#include "models/users.h"
#include "models/visitors.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "web/wsconn.h"
#include "ws/frame_handling.h"
#include "ws/ws.h"

namespace ws {
namespace {

void refuse(web::Context& ctx, const char* message) {
  ctx.JSON(200, nlohmann::json{{"code", 400}, {"msg", message}});
}

// Only an entry that still holds this connection goes: a newer connection
// of the same visitor, or a forced or idle close, leaves nothing to do.
void visitorEnded(const std::string& id, const std::shared_ptr<web::WsConn>& c) {
  if (auto removed = CurrentHub().RemoveVisitorIfConn(id, c.get())) {
    tools::LogPrintln("删除用户" + id);
    VisitorOffline(removed->To_id, id, removed->Name);
  }
  tools::LogPrintln("read: visitor connection of " + id + " ended");
}

// The agent counts as offline from here, unless a newer tab holds the entry.
void kefuEnded(const std::string& name, const std::shared_ptr<web::WsConn>& c) {
  CurrentHub().RemoveKefuIfConn(name, c.get());
  tools::LogPrintln("read: agent connection of " + name + " ended");
}

}  // namespace

void NewKefuServer(web::Context& ctx) {
  models::User kefu = models::FindUser(ctx.GetString("kefu_name"));
  if (kefu.id == 0) return refuse(ctx, "用户不存在");
  // Registered before the handshake answer, so that the page that sees its
  // connection open is already reachable. The end is subscribed to after the
  // entry is in, so that it finds the entry whenever it comes (a failed
  // handshake is an end too).
  auto conn = ctx.UpgradeWebSocket([&](const std::shared_ptr<web::WsConn>& c) {
    auto record = std::make_shared<User>();
    record->Conn = c;
    record->Name = kefu.nickname;
    record->Id = kefu.name;
    record->Avator = kefu.avator;
    AddKefuToList(std::move(record));
    c->OnEnded([c, name = kefu.name] { kefuEnded(name, c); });
  });
  if (!conn) return tools::LogPrintln("upgrade: not a WebSocket handshake, or the handshake failed");
  conn->RunFrames(FrameHandler(conn, {FrameSender::Kind::Agent, kefu.name}));
}

void NewVisitorServer(web::Context& ctx) {
  models::Visitor visitor = models::FindVisitorByVistorId(ctx.Query("visitor_id"));
  if (visitor.visitor_id.empty()) return refuse(ctx, "访客不存在");
  auto conn = ctx.UpgradeWebSocket([&](const std::shared_ptr<web::WsConn>& c) {
    auto record = std::make_shared<User>();
    record->Conn = c;
    record->Name = visitor.name;
    record->Id = visitor.visitor_id;
    record->Avator = visitor.avator;
    record->To_id = visitor.to_id;
    record->UpdateTime = Clock::now();
    AddVisitorToList(std::move(record));
    c->OnEnded([c, id = visitor.visitor_id] { visitorEnded(id, c); });
  });
  if (!conn) return tools::LogPrintln("upgrade: not a WebSocket handshake, or the handshake failed");
  tools::Go([id = visitor.visitor_id] { models::UpdateVisitorStatus(id, 1); });
  conn->RunFrames(FrameHandler(conn, {FrameSender::Kind::Visitor, visitor.visitor_id}));
}

}  // namespace ws
