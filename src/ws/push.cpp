// The push operations: every frame the server sends to agents and visitors.
#include <nlohmann/json.hpp>

#include "models/configs.h"
#include "models/messages.h"
#include "models/recent.h"
#include "models/replys.h"
#include "models/visitors.h"
#include "tools/dailylog.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace ws {
namespace {

constexpr auto kAutoReplyDelay = std::chrono::seconds(1);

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

ClientMessage fromKefu(const models::User& kefu, std::string id, const std::string& visitor_id,
                       const std::string& content) {
  ClientMessage m;
  m.Name = kefu.nickname;
  m.Avator = kefu.avator;
  m.Id = std::move(id);
  m.Time = NowTime();
  m.ToId = visitor_id;
  m.Content = content;
  return m;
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

void OneKefuMessage(const std::string& kefu_name, std::string frame) {
  auto shared = MakeSharedFrame(std::move(frame));
  CurrentHub().SendToKefu(kefu_name, shared, [shared](bool ok) {
    // On the I/O thread, as the request lines of answers given there are: the
    // line joins the log's next write (a page-cache write, no wait on a peer),
    // which costs less than handing it to another thread for every message.
    tools::Logger().Infof("send_kefu_message err:{} {}", ok ? "<nil>" : "write failed", *shared);
  });
}

void VisitorMessage(const std::string& visitor_id, const std::string& content, const models::User& kefu) {
  CurrentHub().SendToVisitor(visitor_id, MakeSharedFrame(MessageFrame(fromKefu(kefu, kefu.name, visitor_id, content))));
}

void KefuMessage(const std::string& visitor_id, const std::string& content, const models::User& kefu) {
  OneKefuMessage(kefu.name, MessageFrame(fromKefu(kefu, visitor_id, visitor_id, content)));
}

void VisitorNotice(const std::string& visitor_id, const std::string& text) {
  CurrentHub().SendToVisitor(visitor_id, MakeSharedFrame(TextFrame("notice", text)));
}

void VisitorAutoReply(const models::Visitor& visitor, const models::User& kefu, const std::string& content) {
  // Whether the agent is connected is looked at once, when the task starts.
  const bool kefu_online = CurrentHub().HasKefu(kefu.name);
  // With the agent there and no canned reply of theirs, nothing follows.
  if (kefu_online && !models::RecentHasReplyItems(kefu.name)) return;
  tools::Go([visitor, kefu, content, kefu_online] {
    models::ReplyItem item = models::FindReplyItemByUserIdTitle(kefu.name, content);
    if (!item.content.empty()) {
      tools::GoAfter(kAutoReplyDelay, [visitor, kefu, reply = item.content] {
        models::CreateMessage(kefu.name, visitor.visitor_id, reply, "kefu");
        VisitorMessage(visitor.visitor_id, reply, kefu);
        KefuMessage(visitor.visitor_id, reply, kefu);
      });
      return;  // a canned reply is never followed by the offline text
    }
    if (kefu_online) return;
    tools::GoAfter(2 * kAutoReplyDelay, [visitor, kefu] {
      std::string offline = models::FindConfigByUserId(kefu.name, "OfflineMessage").conf_value;
      if (offline.empty()) return;
      models::CreateMessage(kefu.name, visitor.visitor_id, offline, "kefu");
      VisitorMessage(visitor.visitor_id, offline, kefu);
    });
  });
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
