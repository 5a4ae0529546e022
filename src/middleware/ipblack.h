// Refuses requests from blacklisted client addresses and blocked visitors.
#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "models/store.h"
#include "web/context.h"

namespace middleware {

// Whether a client address is blacklisted.
using IpListed = std::function<bool(const std::string& ip)>;

// The guard over the `ipblack` table.
void Ipblack(app::App& app, web::Context& ctx);

// The same guard over another look-up.
web::Handler IpblackWith(IpListed listed);

// The text that answers a blocked visitor (code 400), as the address guard's does an address.
inline constexpr const char* kVisitorBlockedText = "访客已被拉黑";

// Answers and stops the chain when `visitor_id` is in the `visitor_block`
// table; true then.
bool RefuseBlockedVisitor(models::Store& db, web::Context& ctx, const std::string& visitor_id);

}  // namespace middleware
