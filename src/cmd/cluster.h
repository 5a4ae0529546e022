// Several servers as one service: with TARVO_REDIS_URL or TARVO_REDIS_SENTINELS
// set, the hub, the limiter's counts, the idle-agent turn and the captchas are
// shared through Redis. Without either nothing changes.
#pragma once

#include "cmd/application.h"

namespace cmd {

// Called by the serving process before its first hub round and before it
// takes the application's App. Ends the process (status 2) when
// TARVO_REDIS_URL is not a Redis address or a sentinel is not host:port; an
// unreachable Redis is retried in the background while this node serves alone.
void JoinCluster(Application& application);

}  // namespace cmd
