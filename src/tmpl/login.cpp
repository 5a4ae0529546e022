/*
 * Renders the login page, or leaves RequireInstalled's redirect as the answer.
 */
#include "tmpl/login.h"

#include "tmpl/common.h"

namespace tmpl {

void PageLogin(web::Context& ctx) {
  if (!RequireInstalled(ctx)) return;
  ctx.HTML(200, "login.html", {});
}

}  // namespace tmpl
