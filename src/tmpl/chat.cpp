#include "tmpl/chat.h"

namespace tmpl {

std::string ChatRefer(const web::Context& ctx) {
  std::string refer = ctx.Query("refer");
  if (refer.empty()) refer = ctx.Header("Referer");
  if (refer.empty()) refer = kDirectLink;
  return refer;
}

// The agent is not checked here: the window asks the API and says so itself.
void PageChat(web::Context& ctx) {
  ctx.HTML(200, "chat_page.html", {{"KEFU_ID", ctx.Query("kefu_id")}, {"Refer", ChatRefer(ctx)}});
}

}  // namespace tmpl
