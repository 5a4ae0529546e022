#pragma once

#include "web/engine.h"

namespace router {

// The API and WebSocket routes.
void InitApiRouter(web::Engine& engine);

}  // namespace router
