#include "middleware/admin.h"

#include <nlohmann/json.hpp>

#include "middleware/jwt.h"
#include "models/users.h"

namespace middleware {

namespace {

constexpr int kAdminRole = 1;

}  // namespace

void AdminOnly(app::App& app, web::Context& ctx) {
  std::string name = KefuName(ctx);
  if (name.empty() && CheckAgentToken(ctx) == TokenCheck::kValid) name = KefuName(ctx);
  // A deleted account's token stays valid for a day; it must not count.
  if (!name.empty() && models::FindUser(app.db, name).role == kAdminRole) return;
  ctx.JSON(200, nlohmann::json{{"code", 403}, {"msg", "无权限"}});
  ctx.Abort();
}

}  // namespace middleware
