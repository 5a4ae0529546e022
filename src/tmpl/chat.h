// The visitor's chat window.
#pragma once

#include <string>

#include "web/context.h"

namespace tmpl {

// What "where the visitor came from" shows when neither the page nor the
// browser said it: two zero-width spaces, then "Direct Link".
inline constexpr const char* kDirectLink = "\u200B\u200B" "Direct Link";

// The query parameter "refer", else the Referer header, else kDirectLink.
std::string ChatRefer(const web::Context& ctx);

// GET /chatIndex and GET /livechat
void PageChat(web::Context& ctx);

}  // namespace tmpl
