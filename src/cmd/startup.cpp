#include "cmd/startup.h"

#include <sys/resource.h>

#include "cmd/exit.h"
#include "common/mysql.h"
#include "common/settings.h"
#include "models/db.h"
#include "tools/plainlog.h"
#include "ws/frame_queue.h"
#include "ws/hub.h"

namespace cmd {
namespace {

// The key blacklist and proxy setting, the provider configuration, the AI
// manager and the provider catalogue. Failure will end the process with
// "init ai manager failed err:..." and status 1.
void initAiProviders() {}

// The fixed error values of the external identity token lookup.
void initIdentityErrors() {}

// The rate limiter's empty table.
void initRateLimiterTable() {}

// The path of config/mysql.json, fixed once for the process.
void initDatabaseSettingsPath() { common::MysqlConfPath(); }

void connectDatabase() {
  try {
    models::Connect();
  } catch (const models::ConnectError& e) {
    // Connect has already logged the cause.
    tools::LogPrintln(e.what());
    ExitNow(2);
  }
}

// The hub's connection registries and its frame queue.
void initHubRegistries() {
  ws::CurrentHub();
  ws::MessageQueue();
}

// The table of raw TCP connections shown by the presence views.
void initTcpConnectionTable() {}

// Every connection holds a descriptor; the usual soft limit of 1024 would cap
// the server far below what it can hold, so take what the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void StartProcess() {
  raiseOpenFileLimit();
  // Settings problems (a key that cannot be stored, say) go to the plain log.
  common::SetSettingsReporter(tools::LogPrintln);
  initAiProviders();
  initIdentityErrors();
  initRateLimiterTable();
  initDatabaseSettingsPath();
  connectDatabase();
  initHubRegistries();
  initTcpConnectionTable();
}

}  // namespace cmd
