// Per-agent settings: list, single read, change.
#pragma once

#include "web/context.h"

namespace controller {

void GetConfigs(web::Context& ctx);  // GET /configs
void PostConfig(web::Context& ctx);  // POST /config
void GetConfig(web::Context& ctx);   // GET /config, open to everybody
// GET /ai_default_prompt: the prompt the AI assistant uses while an agent has set none.
void GetDefaultAIPrompt(web::Context& ctx);

}  // namespace controller
