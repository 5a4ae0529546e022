#include "cmd/cluster.h"

#include <memory>

#include "cmd/exit.h"
#include "common/settings.h"
#include "controller/redis_captcha.h"
#include "models/redis_turn.h"
#include "tools/plainlog.h"
#include "tools/redis.h"
#include "tools/redis_limits.h"
#include "ws/redis_hub.h"

namespace cmd {

void JoinCluster(Application& application) {
  const std::string url = common::RedisUrl();
  if (url.empty()) return;
  std::string error;
  auto address = tools::ParseRedisUrl(url, &error);
  if (!address) {
    tools::LogPrintf("TARVO_REDIS_URL: {}", error);
    ExitNow(2);
  }
  // Every shared part holds on to it.
  application.redis = std::make_unique<tools::Redis>(*address);
  tools::Redis& redis = *application.redis;
  redis.Start();

  const std::string node = ws::NewNodeId();
  auto hub = std::make_unique<ws::RedisHub>(
      redis, node, ws::RedisHub::Options{.ttl = std::chrono::seconds(common::RedisTtlSeconds())});
  hub->Refresh();
  hub->Start();
  // A node that served before hearing the others would miss their pushes.
  if (redis.Up() && !hub->WaitListening(std::chrono::seconds(2))) {
    tools::LogPrintln("redis: not yet listening to the other nodes; serving meanwhile");
  }
  application.hub = std::move(hub);
  application.limiter.ShareThrough(std::make_unique<tools::RedisLimitStore>(redis));
  application.db.ShareTurnThrough(std::make_unique<models::RedisTurnStore>(redis));
  application.captchas = std::make_unique<controller::RedisCaptchas>(redis);
  tools::LogPrintf("redis: node {} shares its hub through {}", node, address->Shown());
}

}  // namespace cmd
