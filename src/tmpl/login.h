// The agents' login page.
#pragma once

#include "web/context.h"

namespace tmpl {

// GET /login, or a redirect to the installer before installation.
void PageLogin(web::Context& ctx);

}  // namespace tmpl
