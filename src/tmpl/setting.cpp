/*
 * Renders the settings views. Most handlers pass a fixed menu position and view name to
 * settingView, which derives the template file from the name; PageRoleList calls ctx.HTML itself.
 * All these strings are literals, so nothing from the request reaches a template name.
 */
#include "tmpl/setting.h"

#include <string>

namespace tmpl {

namespace {

// The template is named after the view, "<action>.html".
void settingView(web::Context& ctx, const char* tab_index, const std::string& action) {
  // For "setting_mysql" this renders setting_mysql.html with tab_index "2-4".
  ctx.HTML(200, action + ".html", {{"tab_index", tab_index}, {"action", action}});
}

}  // namespace

void PageSetting(web::Context& ctx) { settingView(ctx, "1-1", "setting"); }
void PageSettingWelcome(web::Context& ctx) { settingView(ctx, "1-2", "setting_welcome"); }
void PageSettingStatis(web::Context& ctx) { settingView(ctx, "1-3", "setting_statistics"); }
void PageSettingMysql(web::Context& ctx) { settingView(ctx, "2-4", "setting_mysql"); }
void PageSettingDeploy(web::Context& ctx) { settingView(ctx, "2-5", "setting_deploy"); }
// This view and the next two share tab_index "3-2", so only action tells them apart.
void PageKefuList(web::Context& ctx) { settingView(ctx, "3-2", "setting_kefu_list"); }
void PageAvator(web::Context& ctx) { settingView(ctx, "3-2", "setting_avator"); }
void PageModifypass(web::Context& ctx) { settingView(ctx, "3-2", "setting_modifypass"); }
void PageIpblack(web::Context& ctx) { settingView(ctx, "4-5", "setting_ipblack"); }
void PageConfig(web::Context& ctx) { settingView(ctx, "4-6", "setting_config"); }
// The path is /setting_indexpage, but the action and template are named setting_pageindex.
void PageSettingIndexPage(web::Context& ctx) { settingView(ctx, "4-7", "setting_pageindex"); }
void PageSettingIndexPages(web::Context& ctx) { settingView(ctx, "4-7", "setting_indexpages"); }

// The roles view is the one whose action differs from its template name.
void PageRoleList(web::Context& ctx) {
  ctx.HTML(200, "setting_role_list.html", {{"tab_index", "3-1"}, {"action", "roles_list"}});
}

}  // namespace tmpl
