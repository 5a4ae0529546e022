// The push operations: every frame the server sends to agents and visitors.
#include <nlohmann/json.hpp>

#include "tools/dailylog.h"
#include "tools/plainlog.h"
#include "ws/ws.h"

namespace ws {
void AddKefuToList(Hub& hub, std::shared_ptr<User> record) {
  auto close = MakeSharedFrame(TextFrame("close", record->Id));
  hub.AddKefu(std::move(record), std::move(close));
}

void AddVisitorToList(Hub& hub, std::shared_ptr<User> record) {
  auto close = MakeSharedFrame(TextFrame("close", record->Id));
  hub.AddVisitor(std::move(record), std::move(close));
}

bool OneKefuMessage(Hub& hub, tools::DailyLogger& log, const std::string& kefu_name, std::string frame) {
  auto shared = MakeSharedFrame(std::move(frame));
  return hub.SendToKefu(kefu_name, shared, [shared, &log](bool ok) {
    // On the I/O thread, as the request lines of answers given there are: the
    // line joins the log's next write (a page-cache write, no wait on a peer),
    // which costs less than handing it to another thread for every message.
    log.Infof("send_kefu_message err:{} {}", ok ? "<nil>" : "write failed", *shared);
  });
}

void VisitorNotice(Hub& hub, const std::string& visitor_id, const std::string& text) {
  hub.SendToVisitor(visitor_id, MakeSharedFrame(TextFrame("notice", text)));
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

void SendPingToKefuClient(Hub& hub) { hub.PingKefus(manyPong(), LogFailedKefuPing); }

}  // namespace ws
