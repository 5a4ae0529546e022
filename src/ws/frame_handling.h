// What the hub does with the frames a browser sends: "ping" is answered with
// "pong" on the same connection (and counted in the log, a line a minute),
// "inputing" from a visitor's connection goes to that visitor's agent as a
// signal naming the visitor (at most once per 2 seconds per visitor, frames
// over 1 KiB dropped), everything else is only logged, cut to 300 bytes.
#pragma once

#include <memory>
#include <string>

#include "web/wsconn.h"
#include "ws/hub.h"

namespace tools {
class DailyLogger;
class Limiter;
}  // namespace tools

namespace ws {

// Whose connection the frames come from.
struct FrameSender {
  enum class Kind { Agent, Visitor };
  Kind kind;
  std::string id;  // the agent's login name or the visitor id
};

// The read loop's handler for one connection; it runs on the connection's
// I/O thread and never waits there. A "ping" is answered at once and the
// connection reads on once the "pong" is written. An "inputing" goes to the
// background pool, since the limiter may ask Redis; the connection reads on
// when it has been handled, so a connection has at most one frame in hand and
// a slow limiter holds up nobody else's frames. Frames that are not JSON
// objects with a non-null `type` and `data` are dropped without a log line or
// an answer. Holds the connection weakly.
// `parts` outlive the connection.
struct FrameParts {
  Hub& hub;
  tools::Limiter& limiter;
  tools::DailyLogger& log;
};
web::WsConn::OnFrame FrameHandler(const FrameParts& parts, const std::shared_ptr<web::WsConn>& conn,
                                  FrameSender sender);

}  // namespace ws
