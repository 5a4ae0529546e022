#include "controller/notice.h"

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "models/configs.h"
#include "models/users.h"
#include "ws/ws.h"

namespace controller {

void GetNotice(app::App& app, web::Context& ctx) {
  models::User kefu = models::FindUser(app.db, ctx.Query("kefu_id"));
  if (kefu.id == 0) return Answer(ctx, 400, "user not found");
  // The chat window asks this first, at every page view: one statement for the three texts.
  const std::vector<std::string> texts =
      models::FindConfigValues(app.db, kefu.name, {"WelcomeMessage", "OfflineMessage", "AllNotice"});
  Answer(ctx, 200, "ok",
         SortedObject(nlohmann::json{{"welcome", texts[0]},
                                     {"offline", texts[1]},
                                     {"avatar", kefu.avator},
                                     {"nickname", kefu.nickname},
                                     {"allNotice", texts[2]}}));
}

void SendVisitorNotice(app::App& app, web::Context& ctx) {
  const std::string text = ctx.Query("msg");
  if (text.empty()) return Answer(ctx, 400, "msg不能为空");
  // Written to every visitor at once; returns when all writes have completed.
  app.hub.BroadcastVisitors(ws::MakeSharedFrame(ws::TextFrame("notice", text)));
  Answer(ctx, 200, "ok");
}

}  // namespace controller
