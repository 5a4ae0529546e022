// The mail list page, which has no content.
#pragma once

#include "web/context.h"

namespace tmpl {

// GET /mail_list: 200 with an empty body.
void PageMailList(web::Context& ctx);

}  // namespace tmpl
