#include "ws/frame_handling.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "tools/limits.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "ws/ws.h"

namespace ws {
namespace {

// A typing signal carries two ids; anything longer is no page's.
constexpr std::size_t kMaxInputingBytes = 1024;
// What of a frame the log keeps: a visitor may send frames of any size.
constexpr std::size_t kLoggedFrameBytes = 300;
constexpr auto kPingSummaryEvery = std::chrono::minutes(1);

// Off the connection's thread: the limiter and the look-up may ask Redis. The
// signal goes to the visitor's own agent, and names the visitor itself,
// whatever the page wrote into it.
void forwardInputing(const FrameParts& parts, const std::string& visitor_id) {
  if (!parts.limiter.LimitFreqSingle("inputing:" + visitor_id, 1, 2)) return;
  auto visitor = parts.hub.FindVisitor(visitor_id);
  if (!visitor || visitor->To_id.empty()) return;
  OneKefuMessage(parts.hub, parts.log, visitor->To_id,
                 ObjectFrame("inputing", nlohmann::json{{"from", visitor_id}, {"to", visitor->To_id}}));
}

void logFrame(const std::string& content) {
  if (content.size() <= kLoggedFrameBytes) return tools::LogPrintln("客户端:" + content);
  std::size_t cut = kLoggedFrameBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  tools::LogPrintln("客户端:" + content.substr(0, cut) + "…(" + std::to_string(content.size()) + " bytes)");
}

// Pings come from every open page every half minute: one line a minute counts
// them instead of a line each.
void countPing() {
  static std::atomic<std::uint64_t> pings{0};
  static std::atomic<std::int64_t> last_summary{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  pings.fetch_add(1, std::memory_order_relaxed);
  std::int64_t last = last_summary.load(std::memory_order_relaxed);
  if (now - last < std::chrono::seconds(kPingSummaryEvery).count()) return;
  if (!last_summary.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  tools::LogPrintln("客户端: ping ×" + std::to_string(pings.exchange(0, std::memory_order_relaxed)));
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
    countPing();
    return;
  }
  logFrame(content);
  if (!type->is_string() || *type != "inputing" || !data->is_object()) return resume();
  // Only a visitor's page types.
  if (sender.kind != FrameSender::Kind::Visitor || content.size() > kMaxInputingBytes) return resume();
  tools::Go([parts, resume = std::move(resume), sender] {
    try {
      forwardInputing(parts, sender.id);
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
