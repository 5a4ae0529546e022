#pragma once

#include "web/engine.h"

namespace router {

// The page routes.
void InitViewRouter(web::Engine& engine);

}  // namespace router
