// The push operations: every frame the server sends to agents and visitors.
#include <nlohmann/json.hpp>

#include "models/messages.h"
#include "models/visitors.h"
#include "tools/dailylog.h"
#include "tools/plainlog.h"
#include "ws/ws.h"

namespace ws {
namespace {

std::string lastMessageText(const std::string& visitor_id) {
  std::string content = models::FindLastMessageByVisitorId(visitor_id).content;
  return content.empty() ? "new visitor" : content;
}

void announceOnline(const std::string& kefu_name, const std::string& visitor_id, const std::string& name,
                    const std::string& avator) {
  nlohmann::json data{{"uid", visitor_id}, {"username", name}, {"avator", avator},
                      {"last_message", lastMessageText(visitor_id)}};
  OneKefuMessage(kefu_name, ObjectFrame("userOnline", data));
}

}  // namespace

void AddKefuToList(std::shared_ptr<User> record) {
  auto close = MakeSharedFrame(TextFrame("close", record->Id));
  CurrentHub().AddKefu(std::move(record), std::move(close));
}

void AddVisitorToList(std::shared_ptr<User> record) {
  const std::string id = record->Id, to_id = record->To_id, name = record->Name, avator = record->Avator;
  CurrentHub().AddVisitor(std::move(record), MakeSharedFrame(TextFrame("close", id)));
  announceOnline(to_id, id, name, avator);
}

void VisitorOnline(const std::string& kefu_name, const models::Visitor& visitor) {
  announceOnline(kefu_name, visitor.visitor_id, visitor.name, visitor.avator);
}

void VisitorOffline(const std::string& kefu_name, const std::string& visitor_id, const std::string& visitor_name) {
  models::UpdateVisitorStatus(visitor_id, 0);
  OneKefuMessage(kefu_name, ObjectFrame("userOffline", nlohmann::json{{"uid", visitor_id}, {"name", visitor_name}}));
}

bool OneKefuMessage(const std::string& kefu_name, std::string frame) {
  auto shared = MakeSharedFrame(std::move(frame));
  return CurrentHub().SendToKefu(kefu_name, shared, [shared](bool ok) {
    // On the I/O thread, as the request lines of answers given there are: the
    // line joins the log's next write (a page-cache write, no wait on a peer),
    // which costs less than handing it to another thread for every message.
    tools::Logger().Infof("send_kefu_message err:{} {}", ok ? "<nil>" : "write failed", *shared);
  });
}

void VisitorNotice(const std::string& visitor_id, const std::string& text) {
  CurrentHub().SendToVisitor(visitor_id, MakeSharedFrame(TextFrame("notice", text)));
}

void LogFailedKefuPing(const std::string& name) {
  tools::LogPrintln("定时发送ping给客服，失败websocket: write to " + name + " failed");
}

namespace {
const Frame& manyPong() {
  static const Frame ping = MakeSharedFrame(NullFrame("many pong"));
  return ping;
}
}  // namespace

void SendPingToKefuClient() { CurrentHub().PingKefus(manyPong(), LogFailedKefuPing); }

void PingHeldKefuClients() { CurrentHub().PingHeldKefus(manyPong(), LogFailedKefuPing); }

}  // namespace ws
