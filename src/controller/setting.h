// Per-agent settings: list, single read, change.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetConfigs(app::App& app, web::Context& ctx);  // GET /configs
void PostConfig(app::App& app, web::Context& ctx);  // POST /config
void GetConfig(app::App& app, web::Context& ctx);   // GET /config, open to everybody
// GET /ai_default_prompt: the prompt the AI assistant uses while an agent has set none.
void GetDefaultAIPrompt(web::Context& ctx);

}  // namespace controller
