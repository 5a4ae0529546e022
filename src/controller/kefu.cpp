/*
 * Request handlers for agent accounts: they check the form or query fields, call the models layer
 * and answer in JSON. A handler working on the caller's own account takes its identity from the
 * middleware's KefuName or KefuId, while the edit and reset handlers take an id from the form and
 * load that account first. New passwords pass tooShort before they are hashed and handed on.
 * Refusals return early, so nothing is written once a check has failed.
 */
#include "controller/kefu.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include "controller/answer.h"
#include "controller/login.h"
#include "middleware/jwt.h"
#include "models/user_client.h"
#include "models/user_roles.h"
#include "models/users.h"
#include "tools/hash.h"

namespace controller {

namespace {

constexpr const char* kNewAccountAvator = "/static/images/4.jpg";
// Stored when the edit form sends role "1"; the form's "0" is stored as 0.
constexpr int kAdminRole = 1;

// Counts bytes, and exactly kMinPasswordLength is enough: 7 bytes are refused, 8 pass.
bool tooShort(const std::string& password) { return password.size() < kMinPasswordLength; }

// A decimal account id; 0 for anything else.
std::uint64_t accountId(const std::string& text) {
  std::uint64_t id = 0;
  for (char c : text) {
    // The bound keeps the next step from wrapping: the largest id let through is
    // 1844674407370955160, and ten times that plus 9 still fits in 64 bits. A sign, a blank or a
    // letter ends the parse with 0, so "12a" is 0 and not 12. Empty text skips the loop and is 0
    // too.
    if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return 0;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

}  // namespace

void PostKefuRegister(app::App& app, web::Context& ctx) {
  const std::string username = ctx.PostForm("username");
  const std::string password = ctx.PostForm("password");
  const std::string nickname = ctx.PostForm("nickname");
  if (username.empty() || password.empty()) return Answer(ctx, 400, "All fields are required", nullptr);
  // The lookup follows the column's collation, so "Admin" is taken once "admin" is.
  if (!models::FindUser(app.db, username).name.empty()) return Answer(ctx, 409, "Username already exists", nullptr);
  // Checked after the name lookup, so a short password for a taken name is answered with 409, not
  // with this text.
  if (tooShort(password)) return Answer(ctx, 400, kPasswordTooShortText, nullptr);

  // The avatar is fixed here and not read from the form. An id of 0 from CreateUser means that no
  // account was made.
  const std::uint64_t id = models::CreateUser(app.db, username, tools::Md5(password), kNewAccountAvator, nickname);
  if (id == 0) return AnswerWithStatus(ctx, 500, 500, "Registration Failed", nullptr);
  Answer(ctx, 200, "Registration successful", ordered_json{{"user_id", id}});
}

void PostKefuInfo(app::App& app, web::Context& ctx) {
  const std::string name = middleware::KefuName(ctx);
  if (name.empty()) return Answer(ctx, 400, "客服账号不能为空");
  const std::string password = ctx.PostForm("password");
  // An empty password is exempt from the length rule, so the profile can be posted without one. It
  // is then passed on as an empty string rather than as the hash of one.
  if (!password.empty() && tooShort(password)) return Answer(ctx, 400, kPasswordTooShortText);
  models::UpdateUser(app.db, name, password.empty() ? "" : tools::Md5(password), ctx.PostForm("avator"),
                     ctx.PostForm("nickname"));
  Answer(ctx, 200, "ok", "");
}

void GetKefuInfo(app::App& app, web::Context& ctx) {
  const models::User user = models::FindUser(app.db, middleware::KefuName(ctx));
  Answer(ctx, 200, "ok",
         SortedObject({{"avator", user.avator},
                       {"username", user.name},
                       {"nickname", user.nickname},
                       {"uid", user.id},
                       {"role", user.role}}));
}

void GetKefuInfoAll(app::App& app, web::Context& ctx) {
  // Looks the caller up by the token's id, where GetKefuInfo uses the name. The column list is SQL
  // text, and the alias role_name keeps the role's name apart from user.name.
  const models::User user =
      models::FindUserRole(app.db, "user.avator,user.name,user.id, role.name role_name", middleware::KefuId(ctx));
  Answer(ctx, 200, "验证成功", user);
}

void GetKefuInfoSetting(app::App& app, web::Context& ctx) {
  Answer(ctx, 200, "ok", models::FindUserById(app.db, ctx.Query("kefu_id")));
}

void GetKefuList(app::App& app, web::Context& ctx) { Answer(ctx, 200, "获取成功", models::FindUsers(app.db)); }

void DeleteKefuInfo(app::App& app, web::Context& ctx) {
  const std::string id = ctx.Query("id");
  models::DeleteUserById(app.db, id);
  models::DeleteRoleByUserId(app.db, id);
  Answer(ctx, 200, "删除成功", "");
}

void PostKefuPass(app::App& app, web::Context& ctx) {
  const std::string new_pass = ctx.PostForm("new_pass");
  const std::string confirm = ctx.PostForm("confirm_new_pass");
  const std::string old_pass = ctx.PostForm("old_pass");
  if (new_pass != confirm) return Answer(ctx, 400, "密码不一致", "");
  if (tooShort(new_pass)) return Answer(ctx, 400, kPasswordTooShortText, "");

  const std::string name = middleware::KefuName(ctx);
  const models::User user = models::FindUser(app.db, name);
  // An account that is not found gets the same answer as a wrong old password. Hashes are compared
  // here, never the plain texts.
  if (user.name.empty() || !tools::EqualInConstantTime(tools::Md5(old_pass), user.password)) {
    return Answer(ctx, 400, "旧密码不正确", "");
  }
  // Relies on the record read before the update: user.password is still the old hash, so equal
  // hashes mean the password would not change.
  if (tools::EqualInConstantTime(tools::Md5(new_pass), user.password)) {
    return Answer(ctx, 400, "新密码不能与旧密码相同", "");
  }
  models::UpdateUserPass(app.db, name, tools::Md5(new_pass));
  // A token of the first login opens nothing but this page: the new password earns a full one.
  if (middleware::PasswordChangePending(ctx)) {
    // Made only after the password is stored. Passing false leaves the password-change claim out
    // of the token; MakeAgentToken reads just the name and id of `user`, so the old hash in that
    // record does no harm. If no token can be made, the plain "ok" below is sent, since the
    // password has changed already.
    if (auto token = MakeAgentToken(user, false, static_cast<std::int64_t>(std::time(nullptr)))) return Answer(ctx, 200, "ok", ordered_json{{"token", *token}});
  }
  Answer(ctx, 200, "ok", "");
}

void PostKefuAvator(app::App& app, web::Context& ctx) {
  const std::string avator = ctx.PostForm("avator");
  if (avator.empty()) return Answer(ctx, 400, "不能为空", "");
  models::UpdateUserAvator(app.db, middleware::KefuName(ctx), avator);
  Answer(ctx, 200, "ok", "");
}

void PostKefuClient(app::App& app, web::Context& ctx) {
  const std::string client_id = ctx.PostForm("client_id");
  if (client_id.empty()) return Answer(ctx, 400, "client_id不能为空");
  models::CreateUserClient(app.db, middleware::KefuName(ctx), client_id);
  Answer(ctx, 200, "ok", "");
}

void PostKefuEdit(app::App& app, web::Context& ctx) {
  // accountId gives 0 for malformed text, and a record with id 0 is treated as no such account.
  const models::User user = models::FindLiveUserById(app.db, accountId(ctx.PostForm("id")));
  if (user.id == 0) return Answer(ctx, 400, "用户不存在");
  // Stays unset when the form has no role, which UpdateUserById is told apart from an explicit 0.
  std::optional<std::int32_t> role;
  if (const std::string r = ctx.PostForm("role"); !r.empty()) {
    if (r != "0" && r != "1") return Answer(ctx, 400, "角色不正确");
    role = r == "1" ? kAdminRole : 0;
    // Else the last administrator could take the right away from itself.
    if (user.name == middleware::KefuName(ctx) && *role != user.role) return Answer(ctx, 400, "不能修改自己的角色");
  }
  models::UpdateUserById(app.db, user.id, ctx.PostForm("nickname"), ctx.PostForm("avator"), role);
  Answer(ctx, 200, "ok", "");
}

void PostKefuResetPass(app::App& app, web::Context& ctx) {
  const models::User user = models::FindLiveUserById(app.db, accountId(ctx.PostForm("id")));
  if (user.id == 0) return Answer(ctx, 400, "用户不存在");
  // One's own password is changed with the old one, on the password page.
  if (user.name == middleware::KefuName(ctx)) return Answer(ctx, 400, "请在修改密码页修改自己的密码");
  const std::string password = ctx.PostForm("password");
  if (tooShort(password)) return Answer(ctx, 400, kPasswordTooShortText);
  // Uses the id of the loaded record, not the form text, so the account checked above is the one
  // that is changed.
  models::ResetUserPassById(app.db, user.id, tools::Md5(password));
  Answer(ctx, 200, "ok", "");
}

}  // namespace controller
