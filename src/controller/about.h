// Landing pages: the site's home page texts in Chinese and English.
#pragma once

#include "web/context.h"

namespace controller {

void GetAbout(web::Context& ctx);   // GET /about, open
void GetAbouts(web::Context& ctx);  // GET /aboutpages
void PostAbout(web::Context& ctx);  // POST /about: always the page "index"

}  // namespace controller
