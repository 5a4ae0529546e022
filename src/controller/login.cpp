#include "controller/login.h"

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "controller/login_limits.h"
#include "middleware/jwt.h"
#include "models/users.h"
#include "tools/hash.h"
#include "tools/jwt.h"

namespace controller {

namespace {

void answer(web::Context& ctx, int code, const char* message, int status = 200) {
  ctx.JSON(status, nlohmann::json{{"code", code}, {"message", message}});
}

// Refused without looking at the password: too many wrong ones came from this
// address or for this account lately.
void tooManyFailures(web::Context& ctx, std::int64_t retry_after) {
  ctx.SetHeader("Retry-After", std::to_string(retry_after));
  answer(ctx, 429, "Too many failed logins, try again later");
}

}  // namespace

std::optional<std::string> MakeAgentToken(const models::User& user, bool password_change, std::int64_t created) {
  nlohmann::json claims{{"kefu_name", user.name}, {"kefu_id", user.id}, {"create_time", created}};
  if (password_change) claims[middleware::kPasswordChangeClaim] = true;
  return tools::MakeToken(claims);
}

void LoginCheckPass(app::App& app, web::Context& ctx) {
  const std::string password = ctx.PostForm("password");
  const std::string username = ctx.PostForm("username");
  const std::string address = ctx.ClientIp();
  if (auto wait = app.logins.AddressRetryAfter(address)) return tooManyFailures(ctx, wait);

  std::optional<models::User> found = models::TryFindUser(app.db, username);
  // Nothing was learnt about the password: no failed attempt to count.
  if (!found) return answer(ctx, 500, "Login temporarily unavailable", 503);
  const models::User& user = *found;
  // The stored name is the one the database matched, whatever the spelling sent.
  const std::string& account = user.name.empty() ? username : user.name;
  if (auto wait = app.logins.AccountRetryAfter(account)) return tooManyFailures(ctx, wait);

  // An unknown name and a wrong password answer alike.
  if (user.name.empty() || !tools::EqualInConstantTime(tools::Md5(password), user.password)) {
    app.logins.LoginFailed(address, account);
    return answer(ctx, 401, "Incorrect username or password");
  }
  app.logins.LoginSucceeded(account);

  const auto created = static_cast<std::int64_t>(std::time(nullptr));
  auto token = MakeAgentToken(user, user.password_change_required, created);
  if (!token) return answer(ctx, 500, "Login temporarily unavailable");

  nlohmann::json result{{"token", *token}, {"created_at", created}};
  if (user.password_change_required) result["password_change_required"] = true;
  ctx.JSON(200, nlohmann::json{{"code", 200}, {"message", "Login successful"}, {"result", result}});
}

}  // namespace controller
