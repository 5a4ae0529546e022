// Refuses requests from blacklisted client addresses.
#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "web/context.h"

namespace middleware {

// Whether a client address is blacklisted.
using IpListed = std::function<bool(const std::string& ip)>;

// The guard over the `ipblack` table.
void Ipblack(app::App& app, web::Context& ctx);

// The same guard over another look-up.
web::Handler IpblackWith(IpListed listed);

}  // namespace middleware
