/*
 * Answers the mail list route directly, without rendering a template.
 */
#include "tmpl/mail.h"

namespace tmpl {

void PageMailList(web::Context& ctx) { ctx.Data(200, "text/html; charset=utf-8", ""); }

}  // namespace tmpl
