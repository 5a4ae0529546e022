#include "router/api.h"

#include "common/settings.h"
#include "controller/about.h"
#include "controller/captcha.h"
#include "controller/chart.h"
#include "controller/history.h"
#include "controller/install.h"
#include "controller/ip.h"
#include "controller/kefu.h"
#include "controller/login.h"
#include "controller/message.h"
#include "controller/notice.h"
#include "controller/presence.h"
#include "controller/reply.h"
#include "controller/role.h"
#include "controller/search.h"
#include "controller/setting.h"
#include "controller/transfer.h"
#include "controller/upload.h"
#include "controller/visitor.h"
#include "controller/weixin.h"
#include "middleware/admin.h"
#include "middleware/dovra_auth/auth_jwt.h"
#include "middleware/ipblack.h"
#include "middleware/jwt.h"
#include "middleware/login_rate.h"
#include "middleware/visitor_auth.h"
#include "controller/ws_endpoints.h"
#include "router/with_app.h"

namespace router {

namespace {
constexpr std::uint64_t kUploadBodyLimit = 128ull * 1024 * 1024;
}  // namespace

// One line per route, in the order of the table; guards before the handler.
// AdminOnly keeps account creation, edits of other accounts and removal, the
// roles and the home page to the administrator. The token of a first login that
// must change its password passes only the routes of that change
// (JwtPasswordChangeMiddleware). The broadcast to every visitor, the list of every visitor
// and the clearing of connections are for agents only. What reads or acts on
// one visitor's conversation needs that visitor's credential or an agent token.
void InitApiRouter(web::Engine& engine, app::App& app) {
  using namespace middleware;
  using namespace controller;
  const auto with = [&app](auto f) { return WithApp(app, f); };
  const auto logins = static_cast<unsigned>(common::LoginsPerMinute());

  // Routes of "/2" share a group without steps of its own.
  web::RouterGroup v2 = engine.Group("/2");
  v2.GET("/messages", VisitorOrAgentOf(app, "visitor_id"), with(GetMessagesV2));
  v2.POST("/message", with(Ipblack), with(SendMessageV2));
  v2.GET("/message_close", VisitorOrAgentOf(app, "visitor_id"), with(SendCloseMessageV2));
  v2.GET("/messagesPages", VisitorOrAgentOf(app, "visitor_id"), with(GetMessagespages));
  v2.GET("/unread_counts", with(JwtApiMiddleware), with(GetUnreadCounts));

  // The two upload routes take files of up to 90 MiB, read whole before their
  // size is judged; every other route keeps the engine's small body limit.
  engine.SetBodyLimit("POST", "/uploadimg", kUploadBodyLimit);
  engine.SetBodyLimit("POST", "/uploadfile", kUploadBodyLimit);

  engine.GET("/captcha", with(GetCaptcha));
  engine.POST("/check", LoginsPerAddress(app.limiter, "agent", logins), with(LoginCheckPass));
  engine.GET("/userinfo", with(JwtPasswordChangeMiddleware), with(GetKefuInfoAll));
  engine.POST("/register", with(Ipblack), with(AdminOnly), with(PostKefuRegister));
  engine.POST("/install", with(PostInstall));
  engine.GET("/ws_kefu", with(JwtApiMiddleware), with(NewKefuServer));
  engine.GET("/ws_visitor", with(Ipblack), VisitorOf("visitor_id"), with(NewVisitorServer));
  engine.GET("/messages", VisitorOrAgentOf(app, "visitorId"), with(GetVisitorMessage));
  engine.GET("/message_notice", with(JwtApiMiddleware), with(SendVisitorNotice));
  engine.POST("/uploadimg", with(Ipblack), with(AnyVisitorOrAgent), with(UploadImg));
  engine.POST("/uploadfile", with(Ipblack), with(AnyVisitorOrAgent), with(UploadFile));
  engine.GET("/message_status", VisitorOrAgentOf(app, "visitorId"), with(GetVisitorMessage));
  engine.POST("/message_status", VisitorOrAgentOf(app, "visitorId"), with(GetVisitorMessage));
  engine.GET("/kefu_idle", with(GetIdleKefu));
  engine.POST("/kefuinfo_client", with(JwtApiMiddleware), with(PostKefuClient));
  engine.GET("/kefuinfo", with(JwtPasswordChangeMiddleware), RbacAuth, with(GetKefuInfo));
  engine.GET("/kefuinfo_setting", with(JwtApiMiddleware), RbacAuth, with(GetKefuInfoSetting));
  engine.POST("/kefuinfo", with(JwtApiMiddleware), RbacAuth, with(PostKefuInfo));
  engine.DELETE("/kefuinfo", with(JwtApiMiddleware), RbacAuth, with(AdminOnly), with(DeleteKefuInfo));
  engine.POST("/kefu_edit", with(JwtApiMiddleware), with(AdminOnly), with(PostKefuEdit));
  engine.POST("/kefu_reset_pass", with(JwtApiMiddleware), with(AdminOnly), with(PostKefuResetPass));
  engine.GET("/kefulist", with(JwtApiMiddleware), RbacAuth, with(GetKefuList));
  engine.GET("/other_kefulist", with(JwtApiMiddleware), with(GetOtherKefuList));
  engine.GET("/trans_kefu", with(JwtApiMiddleware), with(PostTransKefu));
  engine.POST("/modifypass", with(JwtPasswordChangeMiddleware), RbacAuth, with(PostKefuPass));
  engine.POST("/modifyavator", with(JwtApiMiddleware), RbacAuth, with(PostKefuAvator));
  engine.GET("/roles", with(JwtApiMiddleware), RbacAuth, with(GetRoleList));
  engine.POST("/role", with(JwtApiMiddleware), RbacAuth, with(AdminOnly), with(PostRole));
  engine.GET("/visitors_online", with(JwtApiMiddleware), with(GetVisitorOnlines));
  engine.GET("/visitors_kefu_online", with(JwtApiMiddleware), with(GetKefusVisitorOnlines));
  engine.GET("/clear_online_tcp", with(JwtApiMiddleware), DeleteOnlineTcp);
  // The login is the one reader of the identity token, so only it looks for one.
  engine.POST("/visitor_login", with(Ipblack), LoginsPerAddress(app.limiter, "visitor", logins),
              dovra_auth::MiddlewareSetIdentity, with(PostVisitorLogin));
  engine.GET("/visitor", with(JwtApiMiddleware), with(GetVisitor));
  engine.GET("/visitors", with(JwtApiMiddleware), with(GetVisitors));
  engine.GET("/search", with(JwtApiMiddleware), with(GetSearch));
  engine.GET("/statistics", with(JwtApiMiddleware), with(GetStatistics));
  engine.GET("/about", with(GetAbout));
  engine.POST("/about", with(JwtApiMiddleware), RbacAuth, with(AdminOnly), with(PostAbout));
  engine.GET("/aboutpages", with(JwtApiMiddleware), RbacAuth, with(GetAbouts));
  engine.GET("/notice", with(GetNotice));
  engine.POST("/ipblack", with(JwtApiMiddleware), with(Ipblack), with(PostIpblack));
  engine.DELETE("/ipblack", with(JwtApiMiddleware), RbacAuth, with(DelIpblack));
  engine.GET("/ipblacks_all", with(JwtApiMiddleware), with(GetIpblacks));
  engine.GET("/ipblacks", with(JwtApiMiddleware), with(GetIpblacksByKefuId));
  engine.POST("/visitor_block", with(JwtApiMiddleware), with(PostVisitorBlock));
  engine.DELETE("/visitor_block", with(JwtApiMiddleware), with(DelVisitorBlock));
  engine.GET("/visitor_blocks", with(JwtApiMiddleware), with(GetVisitorBlocks));
  engine.GET("/configs", with(JwtApiMiddleware), RbacAuth, with(GetConfigs));
  engine.POST("/config", with(JwtApiMiddleware), RbacAuth, with(PostConfig));
  engine.GET("/config", with(GetConfig));
  engine.GET("/ai_default_prompt", with(JwtApiMiddleware), GetDefaultAIPrompt);
  engine.GET("/autoreply", with(GetAutoReplys));
  engine.GET("/replys", with(JwtApiMiddleware), with(GetReplys));
  engine.POST("/reply", with(JwtApiMiddleware), RbacAuth, with(PostReply));
  engine.POST("/reply_content", with(JwtApiMiddleware), RbacAuth, with(PostReplyContent));
  engine.POST("/reply_content_save", with(JwtApiMiddleware), with(PostReplyContentSave));
  engine.DELETE("/reply_content", with(JwtApiMiddleware), RbacAuth, with(DelReplyContent));
  engine.DELETE("/reply", with(JwtApiMiddleware), RbacAuth, with(DelReplyGroup));
  engine.POST("/reply_search", with(JwtApiMiddleware), with(PostReplySearch));

  // Routes of "/kefu" all pass the agent token check first.
  web::RouterGroup kefu = engine.Group("/kefu", {with(JwtApiMiddleware)});
  kefu.GET("/chartStatistics", with(GetChartStatistic));
  kefu.POST("/message", with(SendKefuMessage));
  engine.GET("/micro_program", with(JwtApiMiddleware), with(GetCheckWeixinSign));
}

}  // namespace router
