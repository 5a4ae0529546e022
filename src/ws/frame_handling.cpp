#include "ws/frame_handling.h"

#include <nlohmann/json.hpp>

#include "tools/limits.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace ws {
namespace {

struct Inputing {
  std::string from;
  std::string to;
};

// Off the connection's thread: the limiter may ask Redis.
void forwardInputing(const FrameParts& parts, const Inputing& inputing, const std::string& content) {
  if (parts.limiter.LimitFreqSingle("inputing:" + inputing.from, 1, 2)) {
    OneKefuMessage(parts.hub, parts.log, inputing.to, content);
  }
}

void handle(const FrameParts& parts, web::WsConn& conn, const FrameSender& sender, std::string content,
            web::WsConn::Resume resume) {
  nlohmann::json frame = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return resume();
  auto type = frame.find("type");
  auto data = frame.find("data");
  if (type == frame.end() || type->is_null() || data == frame.end() || data->is_null()) return resume();
  if (type->is_string() && *type == "ping") {
    static const Frame pong = MakeSharedFrame(NullFrame("pong"));
    conn.Send(pong, [resume](bool) { resume(); });
    tools::LogPrintln("客户端:" + content);
    return;
  }
  tools::LogPrintln("客户端:" + content);
  if (!type->is_string() || *type != "inputing" || !data->is_object()) return resume();
  auto from = data->find("from");
  auto to = data->find("to");
  if (from == data->end() || !from->is_string() || to == data->end() || !to->is_string()) return resume();
  // Only a visitor's page types, and only as itself: a frame naming another
  // sender would show that visitor typing (and spend its share of the limit).
  if (sender.kind != FrameSender::Kind::Visitor || *from != sender.id) return resume();
  tools::Go([parts, inputing = Inputing{from->get<std::string>(), to->get<std::string>()}, content = std::move(content),
             resume = std::move(resume), sender] {
    try {
      forwardInputing(parts, inputing, content);
    } catch (const std::exception& e) {
      const char* kind = sender.kind == FrameSender::Kind::Agent ? "agent " : "visitor ";
      tools::LogPrintln(std::string("frame handling failed for ") + kind + sender.id + ": " + e.what());
    }
    resume();
  });
}

}  // namespace

web::WsConn::OnFrame FrameHandler(const FrameParts& parts, const std::shared_ptr<web::WsConn>& conn,
                                  FrameSender sender) {
  return [parts, weak = std::weak_ptr<web::WsConn>(conn), sender = std::move(sender)](std::string frame,
                                                                                      web::WsConn::Resume resume) {
    auto conn = weak.lock();
    if (!conn) return;
    handle(parts, *conn, sender, std::move(frame), std::move(resume));
  };
}

}  // namespace ws
