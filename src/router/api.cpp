#include "router/api.h"

#include "controller/captcha.h"
#include "controller/login.h"
#include "middleware/jwt.h"

namespace router {

// One line per route, in the order of the table; guards before the handler.
void InitApiRouter(web::Engine& engine) {
  using namespace middleware;
  using namespace controller;

  // Routes of "/2" share a group without steps of its own.
  web::RouterGroup v2 = engine.Group("/2");
  (void)v2;

  engine.GET("/captcha", GetCaptcha);
  engine.POST("/check", LoginCheckPass);

  // Routes of "/kefu" all pass the agent token check first.
  web::RouterGroup kefu = engine.Group("/kefu", {JwtApiMiddleware});
  (void)kefu;
}

}  // namespace router
