// The hub's periods. Deployments keep the defaults; tests shorten them
// through the environment so that they never wait ten minutes.
#pragma once

#include <chrono>

namespace ws {

// TARVO_VISITOR_IDLE_SECONDS (600): a visitor idle this long is told "auto_close".
std::chrono::seconds VisitorIdleLimit();
// TARVO_STATUS_ROUND_SECONDS (60): pause after each status round.
std::chrono::seconds StatusRoundPause();
// TARVO_EXPIRY_ROUND_SECONDS (5): pause after each idle expiry walk.
std::chrono::seconds ExpiryRoundPause();

}  // namespace ws
