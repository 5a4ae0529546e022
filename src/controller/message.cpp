#include "controller/message.h"

#include <nlohmann/json.hpp>

#include "chat/chat.h"
#include "middleware/ipblack.h"
#include "middleware/jwt.h"
#include "middleware/visitor_auth.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "ws/ws.h"

namespace controller {
namespace {

nlohmann::json answer(int code, const std::string& msg) { return nlohmann::json{{"code", code}, {"msg", msg}}; }

// Both message routes share one budget per client address.
bool allowedNow(app::App& app, web::Context& ctx) {
  if (app.limiter.LimitFreqSingle("sendmessage:" + ctx.ClientIp(), 1, 2)) return true;
  ctx.JSON(200, answer(400, ctx.ClientIp() + "发送频率过快"));
  return false;
}

// The answers of both message routes. A message that could not be stored (or
// whose parties the database did not name) is neither pushed nor
// acknowledged: the sender keeps it and may try again.
template <class Answerer>
void answerOutcome(Answerer& to, chat::Outcome outcome) {
  switch (outcome) {
    case chat::Outcome::kDelivered: return to.JSON(200, answer(200, "ok"));
    case chat::Outcome::kUnknownParty: return to.JSON(200, answer(400, "用户不存在"));
    case chat::Outcome::kNotStored: return to.JSON(503, answer(500, "消息未保存，请重试"));
    case chat::Outcome::kGuestNotFound: return to.JSON(400, answer(400, "guest not found"));
  }
}

}  // namespace

void SendMessageV2(app::App& app, web::Context& ctx) {
  const std::string from_id = ctx.PostForm("from_id");
  const std::string to_id = ctx.PostForm("to_id");
  const std::string content = ctx.PostForm("content");
  const std::string type = ctx.PostForm("type");
  if (content.empty()) return ctx.JSON(200, answer(400, "内容不能为空"));
  if (!allowedNow(app, ctx)) return;

  if (type == "kefu") {
    // An agent may only write as itself: the token must name `from_id`.
    middleware::JwtApiMiddleware(app, ctx);
    if (ctx.IsAborted()) return;
    if (middleware::KefuName(ctx) != from_id) return ctx.JSON(200, answer(400, "验证失败"));
    return answerOutcome(ctx, chat::KefuMessageArrives(app, from_id, to_id, content, type));
  }
  if (type != "visitor") return ctx.JSON(200, answer(400, "用户不存在"));
  // A visitor writes only as itself, as an agent does.
  if (!middleware::CarriesVisitor(ctx, from_id)) return middleware::RefuseVisitor(ctx);
  if (middleware::RefuseBlockedVisitor(app.db, ctx, from_id)) return;
  auto arrived = chat::VisitorMessageArrives(app, from_id, to_id, content);
  if (auto* outcome = std::get_if<chat::Outcome>(&arrived)) return answerOutcome(ctx, *outcome);
  // The model may take long: the answer is given later and no worker waits.
  auto later = ctx.Defer();
  std::move(std::get<chat::PendingAIAnswer>(arrived)).Ask([later](chat::Outcome outcome) { answerOutcome(*later, outcome); });
}

void SendKefuMessage(app::App& app, web::Context& ctx) {
  const std::string to_id = ctx.PostForm("to_id");
  const std::string content = ctx.PostForm("content");
  const std::string type = ctx.PostForm("type");
  if (content.empty()) return ctx.JSON(200, answer(400, "内容不能为空"));
  if (!allowedNow(app, ctx)) return;
  answerOutcome(ctx, chat::KefuMessageArrives(app, middleware::KefuName(ctx), to_id, content, type));
}

void SendCloseMessageV2(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  if (visitor_id.empty()) return ctx.JSON(200, answer(400, "visitor_id不能为空"));
  // Answered once the frame is written or its write deadline passed: no
  // worker waits for a visitor that does not read.
  auto later = ctx.Defer();
  auto found = app.hub.CloseVisitor(
      visitor_id, ws::MakeSharedFrame(ws::TextFrame("force_close", visitor_id)),
      [&log = app.log, later](const ws::VisitorView& closed, bool write_ok) {
        log.Infof("close_message {{Name:{} Id:{} To_id:{}}} err:{}", closed.Name, closed.Id, closed.To_id,
                              write_ok ? "<nil>" : "write failed");
        later->JSON(200, answer(200, "ok"));
      });
  if (!found) later->JSON(200, answer(200, "ok"));
}

}  // namespace controller
