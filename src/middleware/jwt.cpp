#include "middleware/jwt.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "models/recent.h"
#include "models/store.h"
#include "tools/jwt.h"

namespace middleware {
namespace {

constexpr const char* kTokenName = "quorel-token";
constexpr double kLifetimeSeconds = 86400;

std::atomic<NowSeconds> test_clock{nullptr};

std::int64_t nowSeconds() {
  if (NowSeconds fn = test_clock.load()) return fn();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token made for an account that is gone, or for an earlier account of the
// same name, is no longer the holder's. When the database cannot tell, the
// token is taken at its word: an outage does not sign every agent out.
bool accountLives(models::Store& db, const std::string& name, const nlohmann::json& claims) {
  const std::optional<std::uint64_t> id = models::RecentAccountId(db, name);
  if (!id) return true;
  if (*id == 0) return false;
  auto claimed = claims.find("kefu_id");
  return claimed == claims.end() || !claimed->is_number() || claimed->get<double>() == static_cast<double>(*id);
}

void refuse(web::Context& ctx, int code, const char* msg) {
  ctx.JSON(200, nlohmann::json{{"code", code}, {"msg", msg}});
  ctx.Abort();
}

}  // namespace

TokenCheck CheckAgentToken(models::Store& db, web::Context& ctx) {
  std::string token = ctx.Header(kTokenName);
  if (token.empty()) token = ctx.Query(kTokenName);

  const std::int64_t now = nowSeconds();
  std::optional<nlohmann::json> claims =
      tools::ParseToken(token, common::TokenKey(), tools::TokenClock::time_point(std::chrono::seconds(now)));
  if (!claims) return TokenCheck::kInvalid;
  auto name = claims->find("kefu_name");
  auto created = claims->find("create_time");
  if (name == claims->end() || !name->is_string() || created == claims->end() || !created->is_number()) {
    return TokenCheck::kInvalid;
  }
  // In floating point so that no claim value can overflow the subtraction.
  const double age = static_cast<double>(now) - std::trunc(created->get<double>());
  if (age >= kLifetimeSeconds) return TokenCheck::kExpired;
  if (!accountLives(db, name->get<std::string>(), *claims)) return TokenCheck::kInvalid;

  auto id = claims->find("kefu_id");
  if (id != claims->end() && id->is_number()) ctx.Set("kefu_id", id->get<double>());
  ctx.Set("kefu_name", name->get<std::string>());
  auto change = claims->find(kPasswordChangeClaim);
  if (change != claims->end() && change->is_boolean() && change->get<bool>()) ctx.Set(kPasswordChangeClaim, true);
  return TokenCheck::kValid;
}

void JwtPasswordChangeMiddleware(app::App& app, web::Context& ctx) {
  switch (CheckAgentToken(app.db, ctx)) {
    case TokenCheck::kValid: return;
    case TokenCheck::kInvalid: return refuse(ctx, 400, "验证失败");
    case TokenCheck::kExpired: return refuse(ctx, 401, "token失效");
  }
}

void JwtApiMiddleware(app::App& app, web::Context& ctx) {
  JwtPasswordChangeMiddleware(app, ctx);
  if (!ctx.IsAborted() && PasswordChangePending(ctx)) refuse(ctx, 403, kPasswordChangeText);
}

bool PasswordChangePending(const web::Context& ctx) {
  const bool* pending = ctx.GetAs<bool>(kPasswordChangeClaim);
  return pending != nullptr && *pending;
}

// A page load carries no agent token; the page's scripts send it to the API, which checks it.
void JwtPageMiddleware(web::Context&) {}
// Roles' rights are not checked: a valid agent token opens every route but AdminOnly's.
void RbacAuth(web::Context&) {}
// Any site may embed the chat window, as the cross-site headers allow every origin.
void DomainLimitMiddleware(web::Context&) {}

std::uint64_t KefuId(const web::Context& ctx) {
  const double* id = ctx.GetAs<double>("kefu_id");
  // The negated test also turns NaN away.
  if (id == nullptr || !(*id >= 0) || *id >= 18446744073709551616.0) return 0;
  return static_cast<std::uint64_t>(*id);
}

std::string KefuName(const web::Context& ctx) { return ctx.GetString("kefu_name"); }

void SetJwtClockForTesting(NowSeconds now) { test_clock.store(now); }

}  // namespace middleware
