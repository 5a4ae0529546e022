// The Content-Security-Policy header of the pages. Scripts come only from
// /static/js/ of this server, never from the uploads beside it. The back
// office and the home page show only in frames of this server; the chat
// window also in those of the sites that the administrator's setting
// "ChatFrameAncestors" names.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "web/context.h"

namespace middleware {

void OfficePagePolicy(web::Context& ctx);  // the back office pages and the login
void IndexPagePolicy(web::Context& ctx);   // the home page
void ChatPagePolicy(app::App& app, web::Context& ctx);  // the chat window

// The frame-ancestors sources of the chat window from the setting's text:
// origins ("https://shop.example", "https://*.shop.example:8443") or "*",
// separated by blanks or commas. Anything else is left out.
std::string ChatFrameAncestors(std::string_view setting);

}  // namespace middleware
