#include "controller/login.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "models/users.h"
#include "tools/hash.h"
#include "tools/jwt.h"

namespace controller {

namespace {

void answer(web::Context& ctx, int code, const char* message) {
  ctx.JSON(200, nlohmann::json{{"code", code}, {"message", message}});
}

}  // namespace

void LoginCheckPass(web::Context& ctx) {
  const std::string password = ctx.PostForm("password");
  const std::string username = ctx.PostForm("username");

  // An unknown name and a wrong password answer alike.
  models::User user = models::FindUser(username);
  if (user.name.empty() || !tools::EqualInConstantTime(tools::Md5(password), user.password)) {
    return answer(ctx, 401, "Incorrect username or password");
  }

  const auto created = static_cast<std::int64_t>(std::time(nullptr));
  auto token = tools::MakeToken(nlohmann::json{{"kefu_name", user.name}, {"kefu_id", user.id}, {"create_time", created}});
  if (!token) return answer(ctx, 500, "Login temporarily unavailable");

  ctx.JSON(200, nlohmann::json{{"code", 200},
                               {"message", "Login successful"},
                               {"result", {{"token", *token}, {"created_at", created}}}});
}

}  // namespace controller
