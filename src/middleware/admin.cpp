#include "middleware/admin.h"

#include <nlohmann/json.hpp>

#include "middleware/jwt.h"
#include "models/users.h"

namespace middleware {

namespace {

constexpr int kAdminRole = 1;

}  // namespace

void AdminOnly(web::Context& ctx) {
  std::string name = KefuName(ctx);
  if (name.empty() && CheckAgentToken(ctx) == TokenCheck::kValid) name = KefuName(ctx);
  const char* refusal = PasswordChangePending(ctx) ? kPasswordChangeText : "无权限";
  // A deleted account's token stays valid for a day; it must not count.
  if (!name.empty() && !PasswordChangePending(ctx) && models::FindUser(name).role == kAdminRole) return;
  ctx.JSON(200, nlohmann::json{{"code", 403}, {"msg", refusal}});
  ctx.Abort();
}

}  // namespace middleware
