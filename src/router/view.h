#pragma once

#include "app/app.h"
#include "web/engine.h"

namespace router {

// The page routes.
void InitViewRouter(web::Engine& engine, app::App& app);

}  // namespace router
