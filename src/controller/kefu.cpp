#include "controller/kefu.h"

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/user_client.h"
#include "models/user_roles.h"
#include "models/users.h"
#include "tools/hash.h"

namespace controller {

namespace {

constexpr const char* kNewAccountAvator = "/static/images/4.jpg";

}  // namespace

void PostKefuRegister(app::App& app, web::Context& ctx) {
  const std::string username = ctx.PostForm("username");
  const std::string password = ctx.PostForm("password");
  const std::string nickname = ctx.PostForm("nickname");
  if (username.empty() || password.empty()) return Answer(ctx, 400, "All fields are required", nullptr);
  // The lookup follows the column's collation, so "Admin" is taken once "admin" is.
  if (!models::FindUser(app.db, username).name.empty()) return Answer(ctx, 409, "Username already exists", nullptr);

  const std::uint64_t id = models::CreateUser(app.db, username, tools::Md5(password), kNewAccountAvator, nickname);
  if (id == 0) return AnswerWithStatus(ctx, 500, 500, "Registration Failed", nullptr);
  Answer(ctx, 200, "Registration successful", ordered_json{{"user_id", id}});
}

void PostKefuInfo(app::App& app, web::Context& ctx) {
  const std::string name = middleware::KefuName(ctx);
  if (name.empty()) return Answer(ctx, 400, "客服账号不能为空");
  const std::string password = ctx.PostForm("password");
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

  const std::string name = middleware::KefuName(ctx);
  const models::User user = models::FindUser(app.db, name);
  if (user.name.empty() || !tools::EqualInConstantTime(tools::Md5(old_pass), user.password)) {
    return Answer(ctx, 400, "旧密码不正确", "");
  }
  models::UpdateUserPass(app.db, name, tools::Md5(new_pass));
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

}  // namespace controller
