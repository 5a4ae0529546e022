/*
 * Opens the WebSocket connections of agents and visitors. Each handler looks up the stored record,
 * refuses while a plain HTTP answer is still possible, upgrades with a callback that hands the
 * connection to the chat code, and then runs the frames under the identity from that record.
 */
#include "controller/ws_endpoints.h"

#include <nlohmann/json.hpp>

#include "chat/connections.h"
#include "middleware/ipblack.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/plainlog.h"
#include "web/wsconn.h"
#include "ws/frame_handling.h"

namespace controller {
namespace {

// The HTTP status stays 200; the refusal is the code 400 in the body.
void refuse(web::Context& ctx, const char* message) {
  ctx.JSON(200, nlohmann::json{{"code", 400}, {"msg", message}});
}

void upgradeFailed() { tools::LogPrintln("upgrade: not a WebSocket handshake, or the handshake failed"); }

ws::FrameParts frameParts(app::App& app) { return {app.hub, app.limiter, app.log}; }

}  // namespace

void NewKefuServer(app::App& app, web::Context& ctx) {
  // The name comes from the request context, whereas the visitor handler reads its id from the
  // query.
  models::User kefu = models::FindUser(app.db, ctx.GetString("kefu_name"));
  if (kefu.id == 0) return refuse(ctx, "用户不存在");
  auto conn = ctx.UpgradeWebSocket([&](const std::shared_ptr<web::WsConn>& c) { chat::KefuConnects(app, c, kefu); });
  if (!conn) return upgradeFailed();
  conn->RunFrames(ws::FrameHandler(frameParts(app), conn, {ws::FrameSender::Kind::Agent, kefu.name}));
}

void NewVisitorServer(app::App& app, web::Context& ctx) {
  models::Visitor visitor = models::FindVisitorByVistorId(app.db, ctx.Query("visitor_id"));
  if (visitor.visitor_id.empty()) return refuse(ctx, "访客不存在");
  // RefuseBlockedVisitor has the context to answer with, so nothing more is sent here.
  if (middleware::RefuseBlockedVisitor(app.db, ctx, visitor.visitor_id)) return;
  auto conn =
      ctx.UpgradeWebSocket([&](const std::shared_ptr<web::WsConn>& c) { chat::VisitorConnects(app, c, visitor); });
  if (!conn) return upgradeFailed();
  chat::VisitorStaysConnected(app, visitor.visitor_id);
  conn->RunFrames(ws::FrameHandler(frameParts(app), conn, {ws::FrameSender::Kind::Visitor, visitor.visitor_id}));
}

}  // namespace controller
