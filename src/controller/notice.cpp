#include "controller/notice.h"

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "models/recent.h"
#include "ws/ws.h"

namespace controller {

void GetNotice(app::App& app, web::Context& ctx) {
  // The chat window asks this first, at every page view: from copies at most
  // a second old. A database that does not answer finds nobody, as before.
  models::User kefu;
  std::vector<std::string> texts;
  try {
    kefu = models::RecentUser(app.db, ctx.Query("kefu_id"));
    if (kefu.id == 0) return Answer(ctx, 400, "user not found");
    texts = models::RecentNoticeTexts(app.db, kefu.name);
  } catch (const models::LookupFailed&) {
    return Answer(ctx, 400, "user not found");
  }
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
  // Answered once every write has completed or failed, without a worker waiting for them.
  auto later = ctx.Defer();
  app.hub.BroadcastVisitors(ws::MakeSharedFrame(ws::TextFrame("notice", text)), [later] {
    later->JSON(200, ordered_json{{"code", 200}, {"msg", "ok"}});
  });
}

}  // namespace controller
