#include "cmd/health.h"

#include "cmd/exit.h"
#include "metrics/metrics.h"
#include "tools/plainlog.h"

namespace cmd {

std::unique_ptr<web::Engine> StartHealthCheck(const std::string& port, const metrics::Metrics* metrics) {
  web::EngineOptions options;
  options.io_threads = 4;
  options.ws_io_threads = 1;  // it upgrades nothing
  options.worker_threads = 1;
  // Its one step answers at once: no hop to a worker and back.
  options.inline_handlers = true;
  options.request_log = false;
  // It may use the descriptors that the main port keeps in reserve.
  options.descriptor_reserve = 128;
  auto health = std::make_unique<web::Engine>(options);
  // No routes: this one step answers every method and path.
  // Reading the figures takes short locks only, never a network call, so
  // they too are answered on the I/O thread.
  health->Use([metrics](web::Context& c) {
    if (metrics != nullptr && c.Path() == "/metrics" && (c.Method() == "GET" || c.Method() == "HEAD")) {
      c.Data(200, metrics::kContentType, metrics->Render());
    } else {
      c.String(200, "ok");
    }
    c.Abort();
  });
  std::string error;
  if (!health->Listen("0.0.0.0", port, &error)) {
    tools::LogPrintf("health server failed: {}", error);
    ExitNow(1);
  }
  health->Start();
  return health;
}

}  // namespace cmd
