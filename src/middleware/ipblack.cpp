/*
 * Answers a listed address or blocked visitor with HTTP status 200 and code 400 in the body, then
 * aborts the chain; others pass with the context untouched. Ipblack and IpblackWith share one
 * guard and differ only in the look-up.
 */
#include "middleware/ipblack.h"

#include <nlohmann/json.hpp>

#include "models/recent.h"
#include "models/visitor_blocks.h"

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

// After true the answer is already written, so the caller must return without answering again.
bool RefuseBlockedVisitor(models::Store& db, web::Context& ctx, const std::string& visitor_id) {
  if (!models::RecentVisitorBlocked(db, visitor_id)) return false;
  ctx.JSON(200, nlohmann::json{{"code", 400}, {"msg", kVisitorBlockedText}});
  ctx.Abort();
  return true;
}

web::Handler IpblackWith(IpListed listed) {
  return [listed = std::move(listed)](web::Context& ctx) { guard(ctx, listed); };
}

}  // namespace middleware
