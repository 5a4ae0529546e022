/*
 * Issues visitor credentials and checks them in route steps. Issuing and checking derive the key
 * from common::TokenKey() in the same way and must stay alike, or issued tokens stop verifying. A
 * step that accepts a visitor stores the id under kCheckedVisitorKey; otherwise it refuses or
 * hands over to the agent-token check.
 */
#include "middleware/visitor_auth.h"

#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "middleware/jwt.h"

namespace middleware {
namespace {

// The first place that is not empty wins: a bad token in the header is not made good by a valid
// one in the query or form.
std::string tokenOf(const web::Context& ctx) {
  std::string token = ctx.Header(kVisitorTokenHeader);
  if (token.empty()) token = ctx.Query(kVisitorTokenField);
  if (token.empty()) token = ctx.PostForm(kVisitorTokenField);
  return token;
}

// Passes a request that carries `visitor_id`'s credential; false otherwise.
bool passVisitor(web::Context& ctx, const std::string& visitor_id) {
  // An empty id is turned away first, so a request without the parameter cannot match a credential
  // whose id is empty.
  if (visitor_id.empty() || !CarriesVisitor(ctx, visitor_id)) return false;
  ctx.Set(kCheckedVisitorKey, visitor_id);
  return true;
}

}  // namespace

std::string IssueVisitorToken(const tools::VisitorCredential& who) {
  return tools::MakeVisitorToken(who, tools::VisitorTokenKey(common::TokenKey())).value_or(std::string{});
}

std::optional<tools::VisitorCredential> CheckVisitorToken(const web::Context& ctx) {
  const std::string token = tokenOf(ctx);
  if (token.empty()) return std::nullopt;
  return tools::ParseVisitorToken(token, tools::VisitorTokenKey(common::TokenKey()));
}

bool CarriesVisitor(const web::Context& ctx, std::string_view visitor_id) {
  std::optional<tools::VisitorCredential> who = CheckVisitorToken(ctx);
  return who && who->visitor_id == visitor_id;
}

void RefuseVisitor(web::Context& ctx) {
  ctx.JSON(200, nlohmann::json{{"code", 400}, {"msg", "验证失败"}});
  ctx.Abort();
}

web::Handler VisitorOf(std::string param) {
  return [param = std::move(param)](web::Context& ctx) {
    if (!passVisitor(ctx, ctx.Query(param))) RefuseVisitor(ctx);
  };
}

// Keeps a reference to `app`, which must outlive the handler. When an agent passes, this step
// leaves kCheckedVisitorKey unset.
web::Handler VisitorOrAgentOf(app::App& app, std::string param) {
  return [&app, param = std::move(param)](web::Context& ctx) {
    if (!passVisitor(ctx, ctx.Query(param))) JwtApiMiddleware(app, ctx);
  };
}

void AnyVisitorOrAgent(app::App& app, web::Context& ctx) {
  if (std::optional<tools::VisitorCredential> who = CheckVisitorToken(ctx)) {
    // No request parameter is compared with the credential here, so this value alone tells which
    // visitor was checked.
    ctx.Set(kCheckedVisitorKey, who->visitor_id);
    return;
  }
  JwtApiMiddleware(app, ctx);
}

}  // namespace middleware
