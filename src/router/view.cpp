/*
 * Binds each page path to a chain of steps that run in argument order: a policy step, then guards
 * if the page has them, then the tmpl handler that renders it. The handlers take only the request
 * context; the application object is needed by the chat policy alone, which WithApp adapts to the
 * engine's handler form.
 */
#include "router/view.h"

#include "middleware/jwt.h"
#include "middleware/page_policy.h"
#include "router/with_app.h"
#include "tmpl/chat.h"
#include "tmpl/common.h"
#include "tmpl/login.h"
#include "tmpl/mail.h"
#include "tmpl/setting.h"

namespace router {

// One line per page, in the order of the table; guards before the handler.
// Every page sets its Content-Security-Policy first.
void InitViewRouter(web::Engine& engine, app::App& app) {
  using namespace middleware;
  using namespace tmpl;
  // WithApp captures app by reference, so app must outlive the engine's use of this handler. Both
  // chat paths share it.
  const web::Handler chat_policy = WithApp(app, ChatPagePolicy);

  // PageIndex and PageLogin redirect to /install while ./install.lock is missing; the other page
  // handlers render without that check.
  engine.GET("/", IndexPagePolicy, PageIndex);
  engine.GET("/login", OfficePagePolicy, PageLogin);
  engine.GET("/pannel", OfficePagePolicy, PagePannel);
  engine.GET("/chatIndex", chat_policy, PageChat);
  engine.GET("/livechat", chat_policy, PageChat);
  engine.GET("/main", OfficePagePolicy, JwtPageMiddleware, PageMain);
  engine.GET("/chat_main", OfficePagePolicy, JwtPageMiddleware, DomainLimitMiddleware, PageChatMain);
  engine.GET("/setting", OfficePagePolicy, DomainLimitMiddleware, PageSetting);
  engine.GET("/setting_statistics", OfficePagePolicy, PageSettingStatis);
  engine.GET("/setting_indexpage", OfficePagePolicy, PageSettingIndexPage);
  engine.GET("/setting_indexpages", OfficePagePolicy, PageSettingIndexPages);
  engine.GET("/setting_mysql", OfficePagePolicy, PageSettingMysql);
  engine.GET("/setting_welcome", OfficePagePolicy, PageSettingWelcome);
  engine.GET("/setting_deploy", OfficePagePolicy, PageSettingDeploy);
  engine.GET("/setting_kefu_list", OfficePagePolicy, PageKefuList);
  engine.GET("/setting_avator", OfficePagePolicy, PageAvator);
  engine.GET("/setting_modifypass", OfficePagePolicy, PageModifypass);
  engine.GET("/setting_ipblack", OfficePagePolicy, PageIpblack);
  engine.GET("/setting_config", OfficePagePolicy, PageConfig);
  engine.GET("/mail_list", OfficePagePolicy, PageMailList);
  engine.GET("/roles_list", OfficePagePolicy, PageRoleList);
}

}  // namespace router
