/*
 * Lists the stored roles and saves a change to one; the save runs only when id, method, name and
 * path are all non-empty, so a field cannot be cleared this way.
 */
#include "controller/role.h"

#include "controller/answer.h"
#include "models/roles.h"

namespace controller {

void GetRoleList(app::App& app, web::Context& ctx) { Answer(ctx, 200, "获取成功", models::FindRoles(app.db)); }

void PostRole(app::App& app, web::Context& ctx) {
  const std::string id = ctx.PostForm("id");
  const std::string method = ctx.PostForm("method");
  const std::string name = ctx.PostForm("name");
  const std::string path = ctx.PostForm("path");
  if (id.empty() || method.empty() || name.empty() || path.empty()) return Answer(ctx, 400, "参数不能为空");
  models::SaveRole(app.db, id, name, method, path);
  Answer(ctx, 200, "修改成功");
}

}  // namespace controller
