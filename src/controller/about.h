// Landing pages: the site's home page texts in Chinese and English.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetAbout(app::App& app, web::Context& ctx);   // GET /about, open
void GetAbouts(app::App& app, web::Context& ctx);  // GET /aboutpages
void PostAbout(app::App& app, web::Context& ctx);  // POST /about: always the page "index"

}  // namespace controller
