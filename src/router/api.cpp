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

namespace router {

namespace {
constexpr std::uint64_t kUploadBodyLimit = 128ull * 1024 * 1024;
}  // namespace

// One line per route, in the order of the table; guards before the handler.
// AdminOnly keeps account creation and removal and the roles to the
// administrator. The broadcast to every visitor, the list of every visitor
// and the clearing of connections are for agents only. What reads or acts on
// one visitor's conversation needs that visitor's credential or an agent token.
void InitApiRouter(web::Engine& engine) {
  using namespace middleware;
  using namespace controller;
  const auto logins = static_cast<unsigned>(common::LoginsPerMinute());

  // Routes of "/2" share a group without steps of its own.
  web::RouterGroup v2 = engine.Group("/2");
  v2.GET("/messages", VisitorOrAgentOf("visitor_id"), GetMessagesV2);
  v2.POST("/message", Ipblack, SendMessageV2);
  v2.GET("/message_close", VisitorOrAgentOf("visitor_id"), SendCloseMessageV2);
  v2.GET("/messagesPages", VisitorOrAgentOf("visitor_id"), GetMessagespages);
  v2.GET("/unread_counts", JwtApiMiddleware, GetUnreadCounts);

  // The two upload routes take files of up to 90 MiB, read whole before their
  // size is judged; every other route keeps the engine's small body limit.
  engine.SetBodyLimit("POST", "/uploadimg", kUploadBodyLimit);
  engine.SetBodyLimit("POST", "/uploadfile", kUploadBodyLimit);

  engine.GET("/captcha", GetCaptcha);
  engine.POST("/check", LoginsPerAddress("agent", logins), LoginCheckPass);
  engine.GET("/userinfo", JwtApiMiddleware, GetKefuInfoAll);
  engine.POST("/register", Ipblack, AdminOnly, PostKefuRegister);
  engine.POST("/install", PostInstall);
  engine.GET("/ws_kefu", JwtApiMiddleware, NewKefuServer);
  engine.GET("/ws_visitor", Ipblack, VisitorOf("visitor_id"), NewVisitorServer);
  engine.GET("/messages", VisitorOrAgentOf("visitorId"), GetVisitorMessage);
  engine.GET("/message_notice", JwtApiMiddleware, SendVisitorNotice);
  engine.POST("/uploadimg", Ipblack, AnyVisitorOrAgent, UploadImg);
  engine.POST("/uploadfile", Ipblack, AnyVisitorOrAgent, UploadFile);
  engine.GET("/message_status", VisitorOrAgentOf("visitorId"), GetVisitorMessage);
  engine.POST("/message_status", VisitorOrAgentOf("visitorId"), GetVisitorMessage);
  engine.GET("/kefu_idle", GetIdleKefu);
  engine.POST("/kefuinfo_client", JwtApiMiddleware, PostKefuClient);
  engine.GET("/kefuinfo", JwtApiMiddleware, RbacAuth, GetKefuInfo);
  engine.GET("/kefuinfo_setting", JwtApiMiddleware, RbacAuth, GetKefuInfoSetting);
  engine.POST("/kefuinfo", JwtApiMiddleware, RbacAuth, PostKefuInfo);
  engine.DELETE("/kefuinfo", JwtApiMiddleware, RbacAuth, AdminOnly, DeleteKefuInfo);
  engine.GET("/kefulist", JwtApiMiddleware, RbacAuth, GetKefuList);
  engine.GET("/other_kefulist", JwtApiMiddleware, GetOtherKefuList);
  engine.GET("/trans_kefu", JwtApiMiddleware, PostTransKefu);
  engine.POST("/modifypass", JwtApiMiddleware, RbacAuth, PostKefuPass);
  engine.POST("/modifyavator", JwtApiMiddleware, RbacAuth, PostKefuAvator);
  engine.GET("/roles", JwtApiMiddleware, RbacAuth, GetRoleList);
  engine.POST("/role", JwtApiMiddleware, RbacAuth, AdminOnly, PostRole);
  engine.GET("/visitors_online", JwtApiMiddleware, GetVisitorOnlines);
  engine.GET("/visitors_kefu_online", JwtApiMiddleware, GetKefusVisitorOnlines);
  engine.GET("/clear_online_tcp", JwtApiMiddleware, DeleteOnlineTcp);
  // The login is the one reader of the identity token, so only it looks for one.
  engine.POST("/visitor_login", Ipblack, LoginsPerAddress("visitor", logins), dovra_auth::MiddlewareSetIdentity, PostVisitorLogin);
  engine.GET("/visitor", JwtApiMiddleware, GetVisitor);
  engine.GET("/visitors", JwtApiMiddleware, GetVisitors);
  engine.GET("/statistics", JwtApiMiddleware, GetStatistics);
  engine.GET("/about", GetAbout);
  engine.POST("/about", JwtApiMiddleware, RbacAuth, PostAbout);
  engine.GET("/aboutpages", JwtApiMiddleware, RbacAuth, GetAbouts);
  engine.GET("/notice", GetNotice);
  engine.POST("/ipblack", JwtApiMiddleware, Ipblack, PostIpblack);
  engine.DELETE("/ipblack", JwtApiMiddleware, RbacAuth, DelIpblack);
  engine.GET("/ipblacks_all", JwtApiMiddleware, GetIpblacks);
  engine.GET("/ipblacks", JwtApiMiddleware, GetIpblacksByKefuId);
  engine.GET("/configs", JwtApiMiddleware, RbacAuth, GetConfigs);
  engine.POST("/config", JwtApiMiddleware, RbacAuth, PostConfig);
  engine.GET("/config", GetConfig);
  engine.GET("/ai_default_prompt", JwtApiMiddleware, GetDefaultAIPrompt);
  engine.GET("/autoreply", GetAutoReplys);
  engine.GET("/replys", JwtApiMiddleware, GetReplys);
  engine.POST("/reply", JwtApiMiddleware, RbacAuth, PostReply);
  engine.POST("/reply_content", JwtApiMiddleware, RbacAuth, PostReplyContent);
  engine.POST("/reply_content_save", JwtApiMiddleware, PostReplyContentSave);
  engine.DELETE("/reply_content", JwtApiMiddleware, RbacAuth, DelReplyContent);
  engine.DELETE("/reply", JwtApiMiddleware, RbacAuth, DelReplyGroup);
  engine.POST("/reply_search", JwtApiMiddleware, PostReplySearch);

  // Routes of "/kefu" all pass the agent token check first.
  web::RouterGroup kefu = engine.Group("/kefu", {JwtApiMiddleware});
  kefu.GET("/chartStatistics", GetChartStatistic);
  kefu.POST("/message", SendKefuMessage);
  engine.GET("/micro_program", JwtApiMiddleware, GetCheckWeixinSign);
}

}  // namespace router
