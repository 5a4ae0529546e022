#include "controller/message.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "controller/ai.h"
#include "controller/notice_mail.h"
#include "library/logger/logger.h"
#include "middleware/jwt.h"
#include "models/messages.h"
#include "models/recent.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace controller {
namespace {

nlohmann::json answer(int code, const std::string& msg) { return nlohmann::json{{"code", code}, {"msg", msg}}; }

// Both message routes share one budget per client address.
bool allowedNow(web::Context& ctx) {
  if (tools::LimitFreqSingle("sendmessage:" + ctx.ClientIp(), 1, 2)) return true;
  ctx.JSON(200, answer(400, ctx.ClientIp() + "发送频率过快"));
  return false;
}

// A message that could not be stored (or whose parties the database did not
// name) is neither pushed nor acknowledged: the sender keeps it and may try again.
void notStored(web::Context& ctx) { ctx.JSON(503, answer(500, "消息未保存，请重试")); }

// The agent and the visitor of a message; false once the refusal is answered
// (either is unknown, or the database did not say).
bool findParties(web::Context& ctx, const std::string& kefu_name, const std::string& visitor_id, models::User& kefu,
                 models::Visitor& visitor) {
  try {
    kefu = models::RecentUser(kefu_name);
    visitor = models::RecentVisitor(visitor_id);
  } catch (const models::LookupFailed&) {
    notStored(ctx);
    return false;
  }
  if (kefu.id != 0 && visitor.id != 0) return true;
  ctx.JSON(200, answer(400, "用户不存在"));
  return false;
}

// The visitor's message reaches the agent: live when connected, else by mail;
// then the automatic reply.
void forwardToKefu(const models::Visitor& visitor, const models::User& kefu, const std::string& content) {
  ws::ClientMessage m;
  m.Name = visitor.name;
  m.Avator = visitor.avator;
  m.Id = visitor.visitor_id;
  m.Time = ws::NowTime();
  m.ToId = kefu.name;
  m.Content = content;
  ws::OneKefuMessage(kefu.name, ws::MessageFrame(m));
  if (!ws::CurrentHub().HasKefu(kefu.name)) SendNoticeEmail(content + "|" + visitor.name, content);
  ws::VisitorAutoReply(visitor, kefu, content);
}

void fromVisitor(web::Context& ctx, const models::Visitor& visitor, const models::User& kefu,
                 const std::string& content) {
  std::optional<ws::VisitorView> live = ws::CurrentHub().TouchVisitor(visitor.visitor_id);
  if (!live) return ctx.JSON(400, answer(400, "guest not found"));

  if (live->AIAnswerCycle < kAIAnswersPerConnection) {
    // The model may take long: the answer is given later and no worker waits.
    auto later = ctx.Defer();
    const std::uint64_t conn_id = live->ConnId;
    const std::thread::id worker = std::this_thread::get_id();
    AIChat(kefu.name, visitor.visitor_id, content, [later, visitor, kefu, content, conn_id, worker](AIResult ai) {
      auto rest = [later, visitor, kefu, content, conn_id, ai = std::move(ai)] {
        if (ai.ok) {
          ws::CurrentHub().CountAIAnswer(visitor.visitor_id, conn_id);
          models::CreateMessage(kefu.name, visitor.visitor_id, ai.answer, "kefu");
          ws::VisitorMessage(visitor.visitor_id, ai.answer, kefu);
        } else {
          logger::Errorf("ai chat failed err:{},visitorID:{},content:{}", ai.error, visitor.visitor_id, content);
          forwardToKefu(visitor, kefu, content);
        }
        later->JSON(200, answer(200, "ok"));
      };
      // An answer given at once (no model configured, a failed look-up) goes on
      // on this worker; one from the AI thread, which must not block, goes on
      // in the background pool.
      if (std::this_thread::get_id() == worker) return rest();
      tools::Go(std::move(rest));
    });
    return;
  }
  if (ws::CurrentHub().AdvanceAIAnswerCycle(visitor.visitor_id, live->ConnId, kAIAnswersPerConnection,
                                            kAIAnswersPerConnection + 1)) {
    models::CreateMessage(kefu.name, visitor.visitor_id, kAIHandOffText, "kefu");
    ws::VisitorMessage(visitor.visitor_id, kAIHandOffText, kefu);
  }
  forwardToKefu(visitor, kefu, content);
  ctx.JSON(200, answer(200, "ok"));
}

}  // namespace

void SendMessageV2(web::Context& ctx) {
  const std::string from_id = ctx.PostForm("from_id");
  const std::string to_id = ctx.PostForm("to_id");
  const std::string content = ctx.PostForm("content");
  const std::string type = ctx.PostForm("type");
  if (content.empty()) return ctx.JSON(200, answer(400, "内容不能为空"));
  if (!allowedNow(ctx)) return;

  models::User kefu;
  models::Visitor visitor;
  if (type == "kefu") {
    // An agent may only write as itself: the token must name `from_id`.
    middleware::JwtApiMiddleware(ctx);
    if (ctx.IsAborted()) return;
    if (middleware::KefuName(ctx) != from_id) return ctx.JSON(200, answer(400, "验证失败"));
    if (!findParties(ctx, from_id, to_id, kefu, visitor)) return;
  } else if (type == "visitor") {
    if (!findParties(ctx, to_id, from_id, kefu, visitor)) return;
  } else {
    return ctx.JSON(200, answer(400, "用户不存在"));
  }

  if (!models::CreateMessage(kefu.name, visitor.visitor_id, content, type)) return notStored(ctx);
  if (type == "kefu") {
    ws::VisitorMessage(visitor.visitor_id, content, kefu);
    ws::KefuMessage(visitor.visitor_id, content, kefu);
    return ctx.JSON(200, answer(200, "ok"));
  }
  fromVisitor(ctx, visitor, kefu, content);
}

void SendKefuMessage(web::Context& ctx) {
  const std::string to_id = ctx.PostForm("to_id");
  const std::string content = ctx.PostForm("content");
  const std::string type = ctx.PostForm("type");
  if (content.empty()) return ctx.JSON(200, answer(400, "内容不能为空"));
  if (!allowedNow(ctx)) return;
  models::User kefu;
  models::Visitor visitor;
  if (!findParties(ctx, middleware::KefuName(ctx), to_id, kefu, visitor)) return;
  if (!models::CreateMessage(kefu.name, visitor.visitor_id, content, type)) return notStored(ctx);
  ws::VisitorMessage(visitor.visitor_id, content, kefu);
  ws::KefuMessage(visitor.visitor_id, content, kefu);
  ctx.JSON(200, answer(200, "ok"));
}

void SendCloseMessageV2(web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  if (visitor_id.empty()) return ctx.JSON(200, answer(400, "visitor_id不能为空"));
  bool write_ok = false;
  auto closed =
      ws::CurrentHub().CloseVisitor(visitor_id, ws::MakeSharedFrame(ws::TextFrame("force_close", visitor_id)), &write_ok);
  if (closed) {
    tools::Logger().Infof("close_message {{Name:{} Id:{} To_id:{}}} err:{}", closed->Name, closed->Id, closed->To_id,
                          write_ok ? "<nil>" : "write failed");
  }
  ctx.JSON(200, answer(200, "ok"));
}

}  // namespace controller
