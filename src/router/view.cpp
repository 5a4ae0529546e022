#include "router/view.h"

#include "middleware/jwt.h"
#include "tmpl/chat.h"
#include "tmpl/common.h"
#include "tmpl/login.h"
#include "tmpl/mail.h"
#include "tmpl/setting.h"

namespace router {

// One line per page, in the order of the table; guards before the handler.
void InitViewRouter(web::Engine& engine) {
  using namespace middleware;
  using namespace tmpl;

  engine.GET("/", PageIndex);
  engine.GET("/login", PageLogin);
  engine.GET("/pannel", PagePannel);
  engine.GET("/chatIndex", PageChat);
  engine.GET("/livechat", PageChat);
  engine.GET("/main", JwtPageMiddleware, PageMain);
  engine.GET("/chat_main", JwtPageMiddleware, DomainLimitMiddleware, PageChatMain);
  engine.GET("/setting", DomainLimitMiddleware, PageSetting);
  engine.GET("/setting_statistics", PageSettingStatis);
  engine.GET("/setting_indexpage", PageSettingIndexPage);
  engine.GET("/setting_indexpages", PageSettingIndexPages);
  engine.GET("/setting_mysql", PageSettingMysql);
  engine.GET("/setting_welcome", PageSettingWelcome);
  engine.GET("/setting_deploy", PageSettingDeploy);
  engine.GET("/setting_kefu_list", PageKefuList);
  engine.GET("/setting_avator", PageAvator);
  engine.GET("/setting_modifypass", PageModifypass);
  engine.GET("/setting_ipblack", PageIpblack);
  engine.GET("/setting_config", PageConfig);
  engine.GET("/mail_list", PageMailList);
  engine.GET("/roles_list", PageRoleList);
}

}  // namespace router
