#include "router/api.h"

#include "controller/captcha.h"
#include "controller/login.h"
#include "controller/message.h"
#include "middleware/ipblack.h"
#include "middleware/jwt.h"
#include "ws/ws.h"

namespace router {

// One line per route, in the order of the table; guards before the handler.
void InitApiRouter(web::Engine& engine) {
  using namespace middleware;
  using namespace controller;

  // Routes of "/2" share a group without steps of its own.
  web::RouterGroup v2 = engine.Group("/2");
  v2.POST("/message", Ipblack, SendMessageV2);
  v2.GET("/message_close", SendCloseMessageV2);

  engine.GET("/captcha", GetCaptcha);
  engine.POST("/check", LoginCheckPass);
  engine.GET("/ws_kefu", JwtApiMiddleware, ws::NewKefuServer);
  engine.GET("/ws_visitor", Ipblack, ws::NewVisitorServer);

  // Routes of "/kefu" all pass the agent token check first.
  web::RouterGroup kefu = engine.Group("/kefu", {JwtApiMiddleware});
  kefu.POST("/message", SendKefuMessage);
}

}  // namespace router
