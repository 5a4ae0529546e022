// The engine's own line per request on standard output, and the local time
// stamp it shares with the engine's other lines.
#pragma once

#include <chrono>
#include <string>

#include "web/context.h"

namespace web {

// The local time of now as "YYYY/MM/DD - hh:mm:ss", formatted once per second and thread.
const std::string& LocalStamp();

// Time, status, duration, address, method and path; never the query (it may carry tokens).
void WriteRequestLine(const Request& req, int status, std::chrono::nanoseconds took);

}  // namespace web
