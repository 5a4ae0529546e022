// What the backend does with one frame a browser sent: "ping" is answered
// with "pong" on the same connection, "inputing" is forwarded to its agent
// (at most once per 2 seconds per sender), everything else is only logged.
#pragma once

#include "ws/frame_queue.h"

namespace ws {

// Frames that are not JSON objects with a non-null `type` and `data` are
// dropped without a log line or an answer. Never throws for any content.
void HandleFrame(const FrameItem& item);

}  // namespace ws
