#include "controller/notice.h"

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "models/configs.h"
#include "models/users.h"
#include "ws/ws.h"

namespace controller {

void GetNotice(web::Context& ctx) {
  models::User kefu = models::FindUser(ctx.Query("kefu_id"));
  if (kefu.id == 0) return Answer(ctx, 400, "user not found");
  // The chat window asks this first, at every page view: one statement for the three texts.
  const std::vector<std::string> texts =
      models::FindConfigValues(kefu.name, {"WelcomeMessage", "OfflineMessage", "AllNotice"});
  Answer(ctx, 200, "ok",
         SortedObject(nlohmann::json{{"welcome", texts[0]},
                                     {"offline", texts[1]},
                                     {"avatar", kefu.avator},
                                     {"nickname", kefu.nickname},
                                     {"allNotice", texts[2]}}));
}

void SendVisitorNotice(web::Context& ctx) {
  const std::string text = ctx.Query("msg");
  if (text.empty()) return Answer(ctx, 400, "msg不能为空");
  // Answered once every write has completed or failed, without a worker waiting for them.
  auto later = ctx.Defer();
  ws::CurrentHub().BroadcastVisitors(ws::MakeSharedFrame(ws::TextFrame("notice", text)), [later] {
    later->JSON(200, ordered_json{{"code", 200}, {"msg", "ok"}});
  });
}

}  // namespace controller
