#include "cmd/startup.h"

#include <malloc.h>
#include <sys/resource.h>

#include "cmd/exit.h"
#include "common/mysql.h"
#include "common/settings.h"
#include "library/modelprovider/bootstrap/build.h"
#include "library/modelprovider/config/local_repo.h"
#include "library/modelprovider/providers/openai/blackkeys.h"
#include "library/modelprovider/providers/proxy.h"
#include "models/db.h"
#include "tools/plainlog.h"
#include "web/log_lines.h"
#include "ws/local_hub.h"

namespace cmd {
namespace {

// The key blacklist and proxy setting, the provider configuration, the AI
// manager and the provider catalogue. Failure ends the process with status 1.
void initAiProviders(Application& application) {
  namespace mp = modelprovider;
  mp::openai::Blackkeys();
  mp::providers::ReadProxySetting();
  mp::config::ConfigMap configs;
  configs.emplace(mp::consts::ProviderOpenAI, mp::config::ProviderConfig(common::AiBaseUrl(), common::AiApiKeys()));
  auto manager = std::make_shared<mp::config::Manager>(std::make_shared<mp::config::LocalRepo>(std::move(configs)));
  mp::Result<std::shared_ptr<mp::bootstrap::AIManager>> ai = mp::bootstrap::Init(mp::Context::Background(), manager);
  if (ai.err) {
    tools::LogPrintln("init ai manager failed err:" + ai.err.Text());
    ExitNow(1);
  }
  application.ai = *ai.value;
  mp::bootstrap::FillCatalogue();
}

// The external identity lookup's error values are constants of dovra_auth.
void initIdentityErrors() {}

// The rate limiter's table is built empty with the program.
void initRateLimiterTable() {}

// The path of config/mysql.json, fixed once for the process.
void initDatabaseSettingsPath() { common::MysqlConfPath(); }

void connectDatabase(Application& application) {
  try {
    models::Connect(application.db);
  } catch (const models::ConnectError& e) {
    // Connect has already logged the cause.
    tools::LogPrintln(e.what());
    ExitNow(2);
  }
}

// The hub's connection registries: this process's own until JoinCluster
// shares them.
void initHubRegistries(Application& application) { application.hub = std::make_unique<ws::LocalHub>(); }

// No raw TCP connection is kept besides the WebSocket ones: the presence views' table stays empty.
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

// Each thread that allocates would get a heap of its own (up to eight per
// core); with a hundred threads, memory freed in one heap is not reused by
// the others and thousands of idle connections cost a third more. A few
// heaps keep that down; per-thread caches keep allocation fast.
void limitMallocArenas() { mallopt(M_ARENA_MAX, 4); }

}  // namespace

void StartProcess(Application& application) {
  web::FlushLogsOnFatalSignals();
  limitMallocArenas();
  raiseOpenFileLimit();
  // Settings problems (a key that cannot be stored, say) go to the plain log.
  common::SetSettingsReporter(tools::LogPrintln);
  web::ProcessLogWriter().SetCapacity(common::LogQueueBytes());
  initAiProviders(application);
  initIdentityErrors();
  initRateLimiterTable();
  initDatabaseSettingsPath();
  connectDatabase(application);
  initHubRegistries(application);
  initTcpConnectionTable();
}

}  // namespace cmd
