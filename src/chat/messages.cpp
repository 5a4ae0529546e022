// A message arrives: the rules of both sides, in the order they apply.
#include <optional>
#include <thread>

#include "chat/auto_reply.h"
#include "chat/chat.h"
#include "chat/notice_mail.h"
#include "chat/pushes.h"
#include "chat/ai.h"
#include "library/logger/logger.h"
#include "metrics/metrics.h"
#include "models/messages.h"
#include "models/recent.h"
#include "tools/tasks.h"
#include "ws/hub.h"

namespace chat {
namespace {

// The text that hands a connection's conversation to the agent.
constexpr const char* kAIHandOffText = "ai次数用完将进入人工坐席。。。";

struct Parties {
  models::User kefu;
  models::Visitor visitor;
};

// Nothing when both exist; an unanswered look-up is not an absent party.
std::optional<Outcome> findParties(app::App& app, const std::string& kefu_name, const std::string& visitor_id,
                                   Parties& p) {
  try {
    p.kefu = models::RecentUser(app.db, kefu_name);
    p.visitor = models::RecentVisitor(app.db, visitor_id);
  } catch (const models::LookupFailed&) {
    return Outcome::kNotStored;
  }
  if (p.kefu.id == 0 || p.visitor.id == 0) return Outcome::kUnknownParty;
  return std::nullopt;
}

// The visitor's message reaches the agent: live when connected, else by
// mail; then the automatic reply. The push is the one presence question.
void toKefu(app::App& app, const Parties& p, const std::string& content) {
  const bool online = PushToKefu(app, p.visitor, p.kefu, content);
  if (!online) SendNoticeEmail(app.db, p.kefu.name, content + "|" + p.visitor.name, content, &app.metrics);
  AutoReply(app, p.visitor, p.kefu, content, online);
}

}  // namespace

// The model answers the message, or, when it fails or its answer cannot be
// stored, the reserved answer is given back and the message goes on to the
// agent.
void PendingAIAnswer::Ask(OutcomeDone done) && {
  const std::thread::id caller = std::this_thread::get_id();
  // Copies: the callback below takes the members over before AIChat reads its arguments.
  const std::string kefu_name = kefu_.name, visitor_id = visitor_.visitor_id, content = content_;
  app::App& app = app_;
  auto finish = [&app, p = Parties{std::move(kefu_), std::move(visitor_)}, content, conn_id = conn_id_,
                 done = std::move(done)](const AIResult& ai) {
    const std::string& visitor_id = p.visitor.visitor_id;
    if (ai.ok && SayAsKefu(app, p.kefu, visitor_id, ai.answer, /*echo=*/false, "the AI answer")) {
      return done(Outcome::kDelivered);
    }
    if (!ai.ok) logger::Errorf("ai chat failed err:{},visitorID:{},content:{}", ai.error, visitor_id, content);
    app.hub.ReleaseAIAnswer(visitor_id, conn_id);
    toKefu(app, p, content);
    done(Outcome::kDelivered);
  };
  AIChat(app, kefu_name, visitor_id, content, [finish = std::move(finish), caller](AIResult ai) mutable {
    // An answer given at once (a failed look-up) goes on on the caller's
    // thread; one from the AI thread, which must not block, goes on in the
    // background pool.
    if (std::this_thread::get_id() == caller) return finish(ai);
    tools::Go([finish = std::move(finish), ai = std::move(ai)] { finish(ai); });
  });
}

std::variant<Outcome, PendingAIAnswer> VisitorMessageArrives(app::App& app, const std::string& visitor_id,
                                                             const std::string& kefu_name, const std::string& content) {
  Parties p;
  if (auto refused = findParties(app, kefu_name, visitor_id, p)) return *refused;
  // A message refused for want of a connection is not stored: the page sends
  // it again once it is connected.
  auto turn = app.hub.TouchVisitorForMessage(p.visitor.visitor_id, AIAnswersOn(app));
  if (!turn) return Outcome::kGuestNotFound;
  if (!models::CreateMessage(app.db, p.kefu.name, p.visitor.visitor_id, content, "visitor")) {
    if (turn->ai == ws::AITurn::kAnswer) app.hub.ReleaseAIAnswer(p.visitor.visitor_id, turn->visitor.ConnId);
    return Outcome::kNotStored;
  }
  app.metrics.MessageReceived(metrics::Sender::kVisitor);
  switch (turn->ai) {
    case ws::AITurn::kAnswer:
      return PendingAIAnswer(app, std::move(p.kefu), std::move(p.visitor), content, turn->visitor.ConnId);
    case ws::AITurn::kHandOff:
      SayAsKefu(app, p.kefu, p.visitor.visitor_id, kAIHandOffText, /*echo=*/false, "the hand-off text");
      break;
    case ws::AITurn::kNone:
      break;
  }
  toKefu(app, p, content);
  return Outcome::kDelivered;
}

Outcome KefuMessageArrives(app::App& app, const std::string& kefu_name, const std::string& visitor_id,
                           const std::string& content, const std::string& mes_type) {
  Parties p;
  if (auto refused = findParties(app, kefu_name, visitor_id, p)) return *refused;
  if (!models::CreateMessage(app.db, p.kefu.name, p.visitor.visitor_id, content, mes_type)) return Outcome::kNotStored;
  app.metrics.MessageReceived(metrics::Sender::kAgent);
  PushToVisitor(app, p.visitor.visitor_id, content, p.kefu);
  EchoToKefu(app, p.visitor.visitor_id, content, p.kefu);
  return Outcome::kDelivered;
}

}  // namespace chat
