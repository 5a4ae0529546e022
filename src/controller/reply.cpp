/*
 * Handlers for an agent's saved replies, which are kept in groups. Adding, saving, deleting and
 * searching pass the caller's name from the token to the models layer along with the form or query
 * values. The two add handlers share BindRequired, which collects every missing field into one
 * error text, and stop before any write if that text is not empty.
 */
#include "controller/reply.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/replys.h"
#include "tools/plainlog.h"

namespace controller {

namespace {

// A form record whose fields are all required: each missing or empty field
// adds one line to the binding error, in field order.
struct RequiredField {
  // Appears only in the error text; the lookup uses `form`.
  const char* field;  // the record's member name
  const char* form;   // the form field it is bound from
};

// Returns an empty string when all fields are filled. If PostReplyContent gets only "content", the
// result has two lines, for ReplyContentForm.GroupId and then ReplyContentForm.ItemName.
std::string BindRequired(const web::Context& ctx, const char* record, const std::vector<RequiredField>& fields) {
  std::string error;
  for (const RequiredField& f : fields) {
    if (!ctx.PostForm(f.form).empty()) continue;
    if (!error.empty()) error += '\n';
    error += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", record, f.field,
                         f.field);
  }
  return error;
}

void AnswerBindingError(web::Context& ctx, const std::string& error) {
  AnswerWithStatus(ctx, 400, 400, "error:" + error);
}

}  // namespace

void GetReplys(app::App& app, web::Context& ctx) {
  const std::string name = middleware::KefuName(ctx);
  tools::LogPrintln(name);
  Answer(ctx, 200, "ok", models::FindReplyByUserId(app.db, name));
}

void GetAutoReplys(app::App& app, web::Context& ctx) {
  // The agent is named by the query here, not by the caller's token as in GetReplys.
  Answer(ctx, 200, "ok", models::FindReplyTitleByUserId(app.db, ctx.Query("kefu_id")));
}

void PostReply(app::App& app, web::Context& ctx) {
  const std::string error = BindRequired(ctx, "ReplyForm", {{"GroupName", "group_name"}});
  if (!error.empty()) return AnswerBindingError(ctx, error);
  models::CreateReplyGroup(app.db, ctx.PostForm("group_name"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void PostReplyContent(app::App& app, web::Context& ctx) {
  const std::string error = BindRequired(
      ctx, "ReplyContentForm", {{"GroupId", "group_id"}, {"Content", "content"}, {"ItemName", "item_name"}});
  if (!error.empty()) return AnswerBindingError(ctx, error);
  models::CreateReplyContent(app.db, ctx.PostForm("group_id"), middleware::KefuName(ctx), ctx.PostForm("content"),
                             ctx.PostForm("item_name"));
  Answer(ctx, 200, "ok");
}

void PostReplyContentSave(app::App& app, web::Context& ctx) {
  const std::string id = ctx.PostForm("reply_id");
  const std::string title = ctx.PostForm("reply_title");
  const std::string content = ctx.PostForm("reply_content");
  // One fixed text covers all three fields, so the answer does not tell which one was missing.
  if (id.empty() || title.empty() || content.empty()) return AnswerWithStatus(ctx, 400, 400, "参数错误!");
  models::UpdateReplyContent(app.db, id, middleware::KefuName(ctx), title, content);
  Answer(ctx, 200, "ok");
}

void DelReplyContent(app::App& app, web::Context& ctx) {
  // The id comes from the request, so the caller's name goes with it to say on whose behalf the
  // entry is deleted.
  models::DeleteReplyContent(app.db, ctx.Query("id"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void DelReplyGroup(app::App& app, web::Context& ctx) {
  models::DeleteReplyGroup(app.db, ctx.Query("id"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void PostReplySearch(app::App& app, web::Context& ctx) {
  const std::string search = ctx.PostForm("search");
  // An empty search is refused before the query is made, rather than passed on as a pattern.
  if (search.empty()) return Answer(ctx, 400, "参数错误");
  Answer(ctx, 200, "ok", models::FindReplyBySearcch(app.db, middleware::KefuName(ctx), search));
}

}  // namespace controller
