#include "ws/frame_handling.h"

#include <nlohmann/json.hpp>

#include "tools/limits.h"
#include "tools/plainlog.h"
#include "ws/ws.h"

namespace ws {

void HandleFrame(const FrameItem& item) {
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

}  // namespace ws
