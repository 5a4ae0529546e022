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
  const char* field;  // the record's member name
  const char* form;   // the form field it is bound from
};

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

void GetReplys(web::Context& ctx) {
  const std::string name = middleware::KefuName(ctx);
  tools::LogPrintln(name);
  Answer(ctx, 200, "ok", models::FindReplyByUserId(name));
}

void GetAutoReplys(web::Context& ctx) {
  Answer(ctx, 200, "ok", models::FindReplyTitleByUserId(ctx.Query("kefu_id")));
}

void PostReply(web::Context& ctx) {
  const std::string error = BindRequired(ctx, "ReplyForm", {{"GroupName", "group_name"}});
  if (!error.empty()) return AnswerBindingError(ctx, error);
  models::CreateReplyGroup(ctx.PostForm("group_name"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void PostReplyContent(web::Context& ctx) {
  const std::string error = BindRequired(
      ctx, "ReplyContentForm", {{"GroupId", "group_id"}, {"Content", "content"}, {"ItemName", "item_name"}});
  if (!error.empty()) return AnswerBindingError(ctx, error);
  models::CreateReplyContent(ctx.PostForm("group_id"), middleware::KefuName(ctx), ctx.PostForm("content"),
                             ctx.PostForm("item_name"));
  Answer(ctx, 200, "ok");
}

void PostReplyContentSave(web::Context& ctx) {
  const std::string id = ctx.PostForm("reply_id");
  const std::string title = ctx.PostForm("reply_title");
  const std::string content = ctx.PostForm("reply_content");
  if (id.empty() || title.empty() || content.empty()) return AnswerWithStatus(ctx, 400, 400, "参数错误!");
  models::UpdateReplyContent(id, middleware::KefuName(ctx), title, content);
  Answer(ctx, 200, "ok");
}

void DelReplyContent(web::Context& ctx) {
  models::DeleteReplyContent(ctx.Query("id"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void DelReplyGroup(web::Context& ctx) {
  models::DeleteReplyGroup(ctx.Query("id"), middleware::KefuName(ctx));
  Answer(ctx, 200, "ok");
}

void PostReplySearch(web::Context& ctx) {
  const std::string search = ctx.PostForm("search");
  if (search.empty()) return Answer(ctx, 400, "参数错误");
  Answer(ctx, 200, "ok", models::FindReplyBySearcch(middleware::KefuName(ctx), search));
}

}  // namespace controller
