#pragma once

#include <memory>
#include <string>

#include "web/engine.h"

namespace metrics {
class Metrics;
}

namespace cmd {

// Starts the health listener on all interfaces at `port` in the background:
// GET /metrics gets the figures of `metrics` (when given), every other
// request 200 "ok". Ends the process with status 1 when the port cannot be
// bound.
std::unique_ptr<web::Engine> StartHealthCheck(const std::string& port, const metrics::Metrics* metrics = nullptr);

}  // namespace cmd
