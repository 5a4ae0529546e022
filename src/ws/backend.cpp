// The backend consumer of MessageQueue and the hub's two rounds.
#include <thread>

#include <nlohmann/json.hpp>

#include "models/visitors.h"
#include "tools/limits.h"
#include "tools/plainlog.h"
#include "ws/frame_queue.h"
#include "ws/timing.h"
#include "ws/ws.h"

namespace ws {
namespace {

void handleFrame(const FrameItem& item) {
  nlohmann::json frame = nlohmann::json::parse(item.content, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return;
  auto type = frame.find("type");
  auto data = frame.find("data");
  if (type == frame.end() || type->is_null() || data == frame.end() || data->is_null()) return;
  tools::LogPrintln("客户端:" + item.content);
  if (!type->is_string()) return;
  if (*type == "ping") {
    static const Frame pong = MakeSharedFrame(NullFrame("pong"));
    item.conn->Send(pong);
  } else if (*type == "inputing") {
    if (!data->is_object()) return;
    auto from = data->find("from");
    auto to = data->find("to");
    if (from == data->end() || !from->is_string() || to == data->end() || !to->is_string()) return;
    if (tools::LimitFreqSingle("inputing:" + from->get<std::string>(), 1, 2)) {
      OneKefuMessage(to->get<std::string>(), item.content);
    }
  }
}

void statusRound() {
  std::vector<std::string> online;
  for (const models::Visitor& v : models::FindVisitorsOnline()) {
    if (!v.visitor_id.empty()) online.push_back(v.visitor_id);
  }
  // Only visitors that no server holds go offline.
  for (const std::string& id : CurrentHub().Unheld(online)) models::UpdateVisitorStatus(id, 0);
  PingHeldKefuClients();
}

void expiryRound() {
  CurrentHub().ExpireIdle(
      VisitorIdleLimit(), [](const std::string& id) { return MakeSharedFrame(TextFrame("auto_close", id)); },
      [](const VisitorView& v, bool) { tools::LogPrintln(v.Name + ":cleanVisitorExpire finshed"); });
}

template <class F>
void forever(F round, std::chrono::seconds (*pause)()) {
  std::thread([round, pause] {
    for (;;) {
      try {
        round();
      } catch (const std::exception& e) {
        tools::LogPrintln(std::string("hub round failed: ") + e.what());
      }
      std::this_thread::sleep_for(pause());
    }
  }).detach();
}

}  // namespace

void WsServerBackend() {
  std::thread([] {
    for (;;) {
      FrameItem item = MessageQueue().Pop();
      try {
        handleFrame(item);
      } catch (const std::exception& e) {
        tools::LogPrintln(std::string("frame handling failed: ") + e.what());
      }
    }
  }).detach();
}

void UpdateVisitorStatusCron() { forever(statusRound, StatusRoundPause); }

void CleanVisitorExpire() {
  tools::LogPrintln("cleanVisitorExpire start...");
  forever(expiryRound, ExpiryRoundPause);
}

}  // namespace ws
