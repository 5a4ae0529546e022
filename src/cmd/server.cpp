#include "cmd/server.h"

#include <unistd.h>

#include <exception>

#include "chat/connections.h"
#include "cmd/cluster.h"
#include "cmd/daemon.h"
#include "cmd/exit.h"
#include "cmd/health.h"
#include "cmd/migrate.h"
#include "cmd/pidfile.h"
#include "cmd/shutdown.h"
#include "common/settings.h"
#include "middleware/cross.h"
#include "models/configs.h"
#include "middleware/logger.h"
#include "router/api.h"
#include "router/view.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "tools/session.h"
#include "tools/plainlog.h"
#include "web/engine.h"
#include "ws/ws.h"

namespace cmd {

int RunServer(const ServerFlags& flags, const std::vector<std::string>& args) {
  // Also in the daemon launcher, whose refusal the shell then shows.
  MigrateAtStart();
  if (flags.daemon) EnterDaemonMode(args);
  // A stop signal during start-up ends the server once it serves.
  CatchStopSignals();
  // Before the first status round, which must see what the other nodes hold.
  JoinCluster();

  // Only the process that serves runs the status round: elsewhere the
  // registries are empty and a round would set every visitor offline.
  ws::UpdateVisitorStatusCron(chat::StoredVisitorStatuses());

  const std::string address = "0.0.0.0:" + flags.port;
  const std::string greeting = "start server...\r\ngo：http://" + address;
  tools::LogPrintln(greeting);
  tools::Logger().Info(greeting);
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
  const web::StaticOptions statics{.attachment_subdir = "upload"};
  engine.Static("/assets", "./static", statics);
  engine.Static("/static", "./static", statics);

  // Global steps, in this order.
  engine.Use(tools::Session("tarvo"));
  engine.Use(middleware::CrossSite);
  engine.Use(middleware::NewMidLogger());

  // The mail alert and the WeChat check read the settings of "admin" from here.
  models::ReloadLoadedConfigs();

  router::InitViewRouter(engine);
  router::InitApiRouter(engine);

  WritePidFile(kPidFile, ::getppid(), ::getpid());  // failure ignored: stop then finds nothing

  tools::cleanLimitQueue();
  ws::CleanVisitorExpire();

  auto health = StartHealthCheck(common::HealthPort());

  std::string error;
  if (!engine.Listen("0.0.0.0", flags.port, &error)) {
    tools::LogPrintln(error);  // the status stays 0
    ExitNow(0);
  }
  engine.Start();
  const int signal = WaitForStopSignal();
  ShutDown(engine, *health, signal, std::chrono::seconds(common::ShutdownSeconds()));
}

}  // namespace cmd
