#pragma once

#include <memory>
#include <string>

#include "web/engine.h"

namespace cmd {

// Starts the health listener on all interfaces at `port` in the background:
// every request gets 200 "ok". Ends the process with status 1 when the port
// cannot be bound.
std::unique_ptr<web::Engine> StartHealthCheck(const std::string& port);

}  // namespace cmd
