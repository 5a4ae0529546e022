#pragma once

#include "app/app.h"
#include "web/engine.h"

namespace router {

// The API and WebSocket routes.
void InitApiRouter(web::Engine& engine, app::App& app);

}  // namespace router
