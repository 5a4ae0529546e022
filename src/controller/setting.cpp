#include "controller/setting.h"

#include <vector>

#include "chat/ai_texts.h"
#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/configs.h"
#include "models/users.h"

namespace controller {

namespace {

// The AI assistant's prompt and knowledge text, and the sites that may show
// the chat window, are the administrator's to set.
bool NeedsAdminRole(const std::string& key) {
  return key == "AIPrompt" || key == "FrequentlyAskedQuestions" || key == "ChatFrameAncestors";
}

// Values that the open single-setting read never hands out, and that the
// owner's list shows only as set or not.
bool IsPrivateKey(const std::string& key) { return key == "NoticeEmailPassword" || key == "WeixinToken"; }
constexpr const char* kStoredSecret = "********";

}  // namespace

void GetConfigs(app::App& app, web::Context& ctx) {
  std::vector<models::Config> configs = models::FindConfigsByUserId(app.db, middleware::KefuName(ctx));
  for (models::Config& c : configs) {
    if (IsPrivateKey(c.conf_key) && !c.conf_value.empty()) c.conf_value = kStoredSecret;
  }
  Answer(ctx, 200, "ok", configs);
}

void GetConfig(app::App& app, web::Context& ctx) {
  const std::string key = ctx.Query("key");
  Answer(ctx, 200, "ok", IsPrivateKey(key) ? std::string() : models::FindConfig(app.db, key));
}

void PostConfig(app::App& app, web::Context& ctx) {
  const std::string key = ctx.PostForm("key");
  const std::string value = ctx.PostForm("value");
  const std::string name = middleware::KefuName(ctx);
  if (key.empty()) return Answer(ctx, 400, "参数错误");
  if (NeedsAdminRole(key) && models::FindUser(app.db, name).role != 1) return Answer(ctx, 400, "无权限修改");

  models::UpdateConfig(app.db, name, key, value);
  // The mail alert and the WeChat check read the loaded list: a change works at once.
  models::ReloadLoadedConfigs(app.db);
  Answer(ctx, 200, "ok", "");
}

// The back office shows it beside an empty prompt field, so that the agent
// knows what the assistant is told.
void GetDefaultAIPrompt(web::Context& ctx) { Answer(ctx, 200, "ok", std::string(chat::kDefaultAIPrompt)); }

}  // namespace controller
