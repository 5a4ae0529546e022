#include "cmd/cluster.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/exit.h"
#include "common/settings.h"
#include "controller/redis_captcha.h"
#include "models/redis_turn.h"
#include "tools/plainlog.h"
#include "tools/redis.h"
#include "tools/redis_limits.h"
#include "ws/redis_hub.h"

namespace cmd {

namespace {

// Ends the process when TARVO_REDIS_SENTINELS names something that is no
// host:port; nullopt when it is unset.
std::optional<tools::RedisSentinels> sentinels() {
  const std::vector<std::string> listed = common::RedisSentinels();
  if (listed.empty()) return std::nullopt;
  tools::RedisSentinels out{.nodes = {}, .master = common::RedisMasterName(), .password = common::RedisSentinelPassword()};
  for (const std::string& item : listed) {
    std::string error;
    auto node = tools::ParseHostPort(item, tools::kSentinelPort, &error);
    if (!node) {
      tools::LogPrintf("TARVO_REDIS_SENTINELS: {}", error);
      ExitNow(2);
    }
    out.nodes.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

void JoinCluster(Application& application) {
  const std::string url = common::RedisUrl();
  auto found_by = sentinels();
  if (url.empty() && !found_by) return;
  tools::RedisAddress address;
  if (!url.empty()) {
    std::string error;
    auto parsed = tools::ParseRedisUrl(url, &error, !found_by);
    if (!parsed) {
      tools::LogPrintf("TARVO_REDIS_URL: {}", error);
      ExitNow(2);
    }
    address = std::move(*parsed);
  }
  // Every shared part holds on to it.
  application.redis = std::make_unique<tools::Redis>(address, tools::Redis::Options{}, std::move(found_by));
  tools::Redis& redis = *application.redis;
  redis.Start();
  // Each node exports its own view; the scrape's instance tells the nodes apart.
  application.metrics.AddGauge("tarvo_redis_up", "Whether this node reaches the shared Redis (1) or not (0)", {},
                               [&redis] { return redis.Up() ? 1.0 : 0.0; });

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
  tools::LogPrintf("redis: node {} shares its hub through {}", node, redis.Shown());
}

}  // namespace cmd
