// The hub's two rounds.
#include <thread>

#include "tools/plainlog.h"
#include "web/thread_name.h"
#include "ws/status_round.h"
#include "ws/timing.h"
#include "ws/ws.h"

namespace ws {
namespace {

void expiryRound(Hub& hub) {
  hub.ExpireIdle(
      VisitorIdleLimit(), [](const std::string& id) { return MakeSharedFrame(TextFrame("auto_close", id)); },
      [](const VisitorView& v, bool) { tools::LogPrintln(v.Name + ":cleanVisitorExpire finshed"); });
}

// Runs `round` on a detached thread that nothing can join or stop, so whatever `round` captures by
// reference must live as long as the process.
template <class F>
void forever(const char* name, F round, std::chrono::seconds (*pause)()) {
  std::thread([name, round, pause] {
    web::NameThisThread(name);
    for (;;) {
      // An exception that left the thread would end the process; here the failed round is logged
      // and the next one follows after the pause.
      try {
        round();
      } catch (const std::exception& e) {
        tools::LogPrintln(std::string("hub round failed: ") + e.what());
      }
      // Asked anew after each round, so the pause may change while the thread runs.
      std::this_thread::sleep_for(pause());
    }
  }).detach();
}

}  // namespace

void UpdateVisitorStatusCron(Hub& hub, VisitorStatusStore store) {
  forever(
      "ws-status-round",
      [&hub, store = std::move(store)] {
        // When this throws, the round ends here and sends no ping.
        CorrectVisitorStatuses(hub, store);
        SendPingToKefuClient(hub);
      },
      StatusRoundPause);
}

void CleanVisitorExpire(Hub& hub) {
  tools::LogPrintln("cleanVisitorExpire start...");
  forever(
      "ws-expiry-round", [&hub] { expiryRound(hub); }, ExpiryRoundPause);
}

}  // namespace ws
