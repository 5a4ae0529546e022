#include "middleware/admin.h"

#include <nlohmann/json.hpp>

#include "middleware/jwt.h"
#include "models/users.h"

namespace middleware {

namespace {

constexpr int kAdminRole = 1;

}  // namespace

bool IsAdministrator(app::App& app, web::Context& ctx) {
  std::string name = KefuName(ctx);
  if (name.empty() && CheckAgentToken(app.db, ctx) == TokenCheck::kValid) name = KefuName(ctx);
  // A deleted account's token stays valid for a day; it must not count.
  return !name.empty() && !PasswordChangePending(ctx) && models::FindUser(app.db, name).role == kAdminRole;
}

void AdminOnly(app::App& app, web::Context& ctx) {
  if (IsAdministrator(app, ctx)) return;
  const char* refusal = PasswordChangePending(ctx) ? kPasswordChangeText : "无权限";
  ctx.JSON(200, nlohmann::json{{"code", 403}, {"msg", refusal}});
  ctx.Abort();
}

}  // namespace middleware
