#include "cmd/server.h"

#include <unistd.h>

#include <exception>

#include "chat/connections.h"
#include "cmd/cluster.h"
#include "cmd/daemon.h"
#include "cmd/exit.h"
#include "cmd/exported_levels.h"
#include "cmd/health.h"
#include "cmd/log_rotation.h"
#include "cmd/migrate.h"
#include "cmd/pidfile.h"
#include "cmd/shutdown.h"
#include "common/settings.h"
#include "middleware/cross.h"
#include "models/configs.h"
#include "metrics/metrics.h"
#include "models/search_index.h"
#include "middleware/logger.h"
#include "models/db.h"
#include "router/api.h"
#include "router/view.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "tools/session.h"
#include "tools/plainlog.h"
#include "web/engine.h"
#include "ws/ws.h"

namespace cmd {

int RunServer(Application& application, const ServerFlags& flags, const std::vector<std::string>& args) {
  // Also in the daemon launcher, whose refusal the shell then shows.
  MigrateAtStart();
  if (flags.daemon) {
    EnterDaemonMode(args);
  } else {
    StartStdoutRotation(std::chrono::seconds(5));
  }
  tools::Logger().SetRollover(common::LogRotateBytes(), common::LogKeepFiles());
  // A stop signal during start-up ends the server once it serves.
  CatchStopSignals();
  // Before the first status round, which must see what the other nodes hold.
  JoinCluster(application);
  app::App& app = application.App();

  // Only the process that serves runs the status round: elsewhere the
  // registries are empty and a round would set every visitor offline.
  ws::UpdateVisitorStatusCron(app.hub, chat::StoredVisitorStatuses(app));

  const std::string address = "0.0.0.0:" + flags.port;
  const std::string greeting = "start server...\r\ngo：http://" + address;
  // The line break is the greeting's own.
  tools::LogPrintf("start server...\r\ngo：http://{}", address);
  app.log.Info(greeting);
  if (common::AiApiKeys().empty()) {
    tools::LogPrintln("AI answers are off: TARVO_AI_API_KEYS is not set, so every visitor message goes to the agent");
  }

  // None of the global steps below blocks, so unknown paths are answered on
  // the I/O threads.
  web::Engine engine(web::EngineOptions{
      .upgraded_per_address = static_cast<unsigned>(common::SocketsPerAddress()), .inline_unrouted = true});
  for (const std::string& bad : engine.SetTrustedProxies(common::TrustedProxies())) {
    tools::LogPrintf("TARVO_TRUSTED_PROXIES: ignoring {:?}: not an address or network", bad);
  }
  try {
    engine.LoadTemplates("static/templates");
  } catch (const std::exception& e) {
    tools::LogPrintln(e.what());
    ExitNow(2);
  }

  // Mounted before the global steps, so static files pass through none of them.
  // Pages link their files under the present contents' token, so that
  // browsers keep them for a year and still fetch each change at once.
  auto assets = std::make_shared<web::AssetVersion>("./static", std::vector<std::string>{"upload", "templates"});
  assets->Current();
  engine.SetTemplateValue("assets", [assets] { return "/static/@" + assets->Current(); });
  const web::StaticOptions statics{.attachment_subdir = "upload", .version = assets};
  engine.Static("/assets", "./static", statics);
  engine.Static("/static", "./static", statics);

  // Global steps, in this order.
  engine.Use(tools::Session("tarvo"));
  engine.Use(middleware::CrossSite);
  engine.Use(middleware::NewMidLogger(app.log));

  // The mail alert and the WeChat check read the settings of "admin" from here.
  models::ReloadLoadedConfigs(app.db);

  router::InitViewRouter(engine, app);
  router::InitApiRouter(engine, app);

  WritePidFile(kPidFile, ::getppid(), ::getpid());  // failure ignored: stop then finds nothing

  tools::cleanLimitQueue(app.limiter);
  ws::CleanVisitorExpire(app.hub);
  models::StartSearchIndexer(app.db);

  metrics::Metrics& figures = app.metrics;
  engine.ObserveAnswers([&figures](std::string_view method, std::string_view route, int status,
                                   std::chrono::nanoseconds took) { figures.HttpAnswered(method, route, status, took); });
  ExportLevels(figures, engine, app.hub, app.db);
  auto health = StartHealthCheck(common::HealthPort(), &figures);

  std::string error;
  if (!engine.Listen("0.0.0.0", flags.port, &error)) {
    tools::LogPrintln(error);  // the status stays 0
    ExitNow(0);
  }
  engine.Start();
  const int signal = WaitForStopSignal();
  ShutDown(app, engine, *health, signal, std::chrono::seconds(common::ShutdownSeconds()));
}

}  // namespace cmd
