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
  auto setting = [&](const char* key) { return models::FindConfigByUserId(kefu.name, key).conf_value; };
  Answer(ctx, 200, "ok",
         SortedObject(nlohmann::json{{"welcome", setting("WelcomeMessage")},
                                     {"offline", setting("OfflineMessage")},
                                     {"avatar", kefu.avator},
                                     {"nickname", kefu.nickname},
                                     {"allNotice", setting("AllNotice")}}));
}

void SendVisitorNotice(web::Context& ctx) {
  const std::string text = ctx.Query("msg");
  if (text.empty()) return Answer(ctx, 400, "msg不能为空");
  // Written to every visitor at once; returns when all writes have completed.
  ws::CurrentHub().BroadcastVisitors(ws::MakeSharedFrame(ws::TextFrame("notice", text)));
  Answer(ctx, 200, "ok");
}

}  // namespace controller
