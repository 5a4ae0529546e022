// Canned replies: groups and their items, owned by the agent.
#pragma once

#include "web/context.h"

namespace controller {

void GetReplys(web::Context& ctx);             // GET /replys
void GetAutoReplys(web::Context& ctx);         // GET /autoreply, open
void PostReply(web::Context& ctx);             // POST /reply
void PostReplyContent(web::Context& ctx);      // POST /reply_content
void PostReplyContentSave(web::Context& ctx);  // POST /reply_content_save
void DelReplyContent(web::Context& ctx);       // DELETE /reply_content
void DelReplyGroup(web::Context& ctx);         // DELETE /reply
void PostReplySearch(web::Context& ctx);       // POST /reply_search

}  // namespace controller
