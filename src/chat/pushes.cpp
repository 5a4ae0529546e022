/*
 * Builds chat frames from stored rows and hands them to the hub. A visitor's message and an
 * agent's message each become one ws::ClientMessage, stamped with the current time. Pushes that
 * reach a connection are counted by sender; the echo is not counted.
 */
#include "chat/pushes.h"

#include "app/app.h"
#include "metrics/metrics.h"
#include "ws/ws.h"

namespace chat {
namespace {

// `id` depends on the receiver: the visitor's copy carries kefu.name, the agent's echo carries the
// visitor's id, equal to ToId.
ws::ClientMessage fromKefu(const models::User& kefu, std::string id, const std::string& visitor_id,
                           const std::string& content) {
  ws::ClientMessage m;
  m.Name = kefu.nickname;
  m.Avator = kefu.avator;
  m.Id = std::move(id);
  m.Time = ws::NowTime();
  m.ToId = visitor_id;
  m.Content = content;
  return m;
}

}  // namespace

void PushToVisitor(app::App& app, const std::string& visitor_id, const std::string& content, const models::User& kefu) {
  if (app.hub.SendToVisitor(visitor_id,
                            ws::MakeSharedFrame(ws::MessageFrame(fromKefu(kefu, kefu.name, visitor_id, content))))) {
    app.metrics.MessagePushed(metrics::Sender::kVisitor);
  }
}

void EchoToKefu(app::App& app, const std::string& visitor_id, const std::string& content, const models::User& kefu) {
  ws::OneKefuMessage(app.hub, app.log, kefu.name, ws::MessageFrame(fromKefu(kefu, visitor_id, visitor_id, content)));
}

bool PushToKefu(app::App& app, const models::Visitor& visitor, const models::User& kefu, const std::string& content) {
  ws::ClientMessage m;
  m.Name = visitor.name;
  m.Avator = visitor.avator;
  m.Id = visitor.visitor_id;
  m.Time = ws::NowTime();
  m.ToId = kefu.name;
  m.Content = content;
  // The send itself answers whether the agent is connected; toKefu mails the agent when this is
  // false.
  const bool online = ws::OneKefuMessage(app.hub, app.log, kefu.name, ws::MessageFrame(m));
  if (online) app.metrics.MessagePushed(metrics::Sender::kAgent);
  return online;
}

}  // namespace chat
