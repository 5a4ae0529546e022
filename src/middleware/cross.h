// Cross-origin headers on every answer that passes the global steps.
#pragma once

#include "web/context.h"

namespace middleware {

void CrossSite(web::Context& ctx);

}  // namespace middleware
