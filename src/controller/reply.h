// Canned replies: groups and their items, owned by the agent.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetReplys(app::App& app, web::Context& ctx);             // GET /replys
void GetAutoReplys(app::App& app, web::Context& ctx);         // GET /autoreply, open
void PostReply(app::App& app, web::Context& ctx);             // POST /reply
void PostReplyContent(app::App& app, web::Context& ctx);      // POST /reply_content
void PostReplyContentSave(app::App& app, web::Context& ctx);  // POST /reply_content_save
void DelReplyContent(app::App& app, web::Context& ctx);       // DELETE /reply_content
void DelReplyGroup(app::App& app, web::Context& ctx);         // DELETE /reply
void PostReplySearch(app::App& app, web::Context& ctx);       // POST /reply_search

}  // namespace controller
