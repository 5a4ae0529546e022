// Page handlers of the start page, the back office shell and the chat list.
#pragma once

#include "web/context.h"

namespace tmpl {

// GET /: the start page, or a redirect to the installer before installation.
void PageIndex(web::Context& ctx);
// GET /pannel
void PagePannel(web::Context& ctx);
// GET /main: the back office frame with the navigation fragment of html/nav.html.
void PageMain(web::Context& ctx);
// GET /chat_main
void PageChatMain(web::Context& ctx);

// Answers 302 to "/install" and returns false while "./install.lock" is missing.
bool RequireInstalled(web::Context& ctx);

}  // namespace tmpl
