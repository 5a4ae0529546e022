#include "controller/transfer.h"

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/tasks.h"
#include "chat/connections.h"
#include "ws/hub.h"
#include "ws/ws.h"

namespace controller {

void GetIdleKefu(app::App& app, web::Context& ctx) {
  // A known visitor keeps its agent; the turn order moves only for new ones.
  const std::string visitor_id = ctx.Query("visitor_id");
  if (!visitor_id.empty()) {
    models::Visitor visitor = models::FindVisitorByVistorId(app.db, visitor_id);
    if (!visitor.to_id.empty()) return Answer(ctx, 200, "ok", visitor.to_id);
  }
  Answer(ctx, 200, "ok", models::FindIdleUser(app.db).name);
}

void GetOtherKefuList(app::App& app, web::Context& ctx) {
  // No ping of every agent first: an agent's entry ends with its connection,
  // so "online" already means a live one. Presence is asked once for all.
  const std::uint64_t self = middleware::KefuId(ctx);
  std::vector<models::User> others;
  for (models::User& user : models::FindUsers(app.db)) {
    if (user.id != self) others.push_back(std::move(user));
  }
  std::vector<std::string> names;
  names.reserve(others.size());
  for (const models::User& user : others) names.push_back(user.name);
  const std::vector<bool> online = app.hub.KefusOnline(names);
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < others.size(); ++i) {
    list.push_back(SortedObject(nlohmann::json{{"name", others[i].name},
                                               {"nickname", others[i].nickname},
                                               {"avator", others[i].avator},
                                               {"status", online[i] ? "online" : "offline"}}));
  }
  Answer(ctx, 200, "ok", std::move(list));
}

void PostTransKefu(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  models::User target = models::FindUser(app.db, ctx.Query("kefu_id"));
  models::Visitor visitor = models::FindVisitorByVistorId(app.db, visitor_id);
  if (target.name.empty() || visitor.name.empty()) return Answer(ctx, 400, "访客或客服不存在");

  // The stored login name, not the query's spelling: names compare without
  // regard to case in the database but exactly in the hub.
  models::UpdateVisitorKefu(app.db, visitor_id, target.name);
  // Later messages and the presence views of a live visitor follow the new agent.
  app.hub.SetVisitorKefu(visitor_id, target.name);

  tools::Go([&app, to_kefu = target.name, visitor] { chat::VisitorOnline(app, to_kefu, visitor); });
  tools::Go([&app, from_kefu = middleware::KefuName(ctx), visitor] {
    chat::VisitorOffline(app, from_kefu, visitor.visitor_id, visitor.name);
  });
  tools::Go([&app, visitor_id, nickname = target.nickname] {
    ws::VisitorNotice(app.hub, visitor_id, "客服转接到" + nickname);
  });
  Answer(ctx, 200, "转移成功");
}

}  // namespace controller
