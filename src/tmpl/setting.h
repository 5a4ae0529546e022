// The settings views of the back office. Each renders its template with the
// active menu entry (`tab_index`) and the view's name (`action`).
#pragma once

#include "web/context.h"

namespace tmpl {

void PageSetting(web::Context& ctx);            // /setting
void PageSettingWelcome(web::Context& ctx);     // /setting_welcome
void PageSettingStatis(web::Context& ctx);      // /setting_statistics
void PageSettingMysql(web::Context& ctx);       // /setting_mysql
void PageSettingDeploy(web::Context& ctx);      // /setting_deploy
void PageKefuList(web::Context& ctx);           // /setting_kefu_list
void PageAvator(web::Context& ctx);             // /setting_avator
void PageModifypass(web::Context& ctx);         // /setting_modifypass
void PageRoleList(web::Context& ctx);           // /roles_list
void PageIpblack(web::Context& ctx);            // /setting_ipblack
void PageConfig(web::Context& ctx);             // /setting_config
void PageSettingIndexPage(web::Context& ctx);   // /setting_indexpage
void PageSettingIndexPages(web::Context& ctx);  // /setting_indexpages

}  // namespace tmpl
