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

void JoinCluster() {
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
  // Lives as long as the process: every shared part holds on to it.
  static tools::Redis redis(address, tools::Redis::Options{}, std::move(found_by));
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
  ws::InstallHub(std::move(hub));
  tools::InstallLimitStore(std::make_unique<tools::RedisLimitStore>(redis));
  models::InstallTurnStore(std::make_unique<models::RedisTurnStore>(redis));
  controller::InstallCaptchas(std::make_unique<controller::RedisCaptchas>(redis));
  tools::LogPrintf("redis: node {} shares its hub through {}", node, redis.Shown());
}

}  // namespace cmd
