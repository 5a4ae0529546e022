#include "tmpl/common.h"

#include "tools/file.h"

namespace tmpl {

bool RequireInstalled(web::Context& ctx) {
  if (tools::IsFileNotExist("./install.lock").ok) {
    ctx.Redirect(302, "/install");
    return false;
  }
  return true;
}

void PageIndex(web::Context& ctx) {
  if (!RequireInstalled(ctx)) return;
  ctx.HTML(200, "index.html", {});
}

void PagePannel(web::Context& ctx) { ctx.HTML(200, "pannel.html", {}); }

// Read on every request, so an edited navigation shows without a restart.
void PageMain(web::Context& ctx) { ctx.HTML(200, "main.html", {{"Nav", tools::FileGetContent("html/nav.html")}}); }

void PageChatMain(web::Context& ctx) { ctx.HTML(200, "chat_main.html", {}); }

}  // namespace tmpl
