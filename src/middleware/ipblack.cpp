#include "middleware/ipblack.h"

#include <nlohmann/json.hpp>

#include "models/recent.h"

namespace middleware {

namespace {

void guard(web::Context& ctx, const IpListed& listed) {
  if (!listed(ctx.ClientIp())) return;
  ctx.JSON(200, nlohmann::json{{"code", 400}, {"msg", "IP已被加入黑名单"}});
  ctx.Abort();
}

}  // namespace

void Ipblack(app::App& app, web::Context& ctx) {
  guard(ctx, [&app](const std::string& ip) { return models::RecentIpListed(app.db, ip); });
}

web::Handler IpblackWith(IpListed listed) {
  return [listed = std::move(listed)](web::Context& ctx) { guard(ctx, listed); };
}

}  // namespace middleware
