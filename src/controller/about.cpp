/*
 * Answers requests for the landing pages by reading or updating them through app.db. The two reads
 * answer 200 with what the model returns, while the update checks its form first and touches only
 * the page "index".
 */
#include "controller/about.h"

#include "controller/answer.h"
#include "models/abouts.h"

namespace controller {

namespace {

constexpr const char* kIndexPage = "index";

}  // namespace

void GetAbout(app::App& app, web::Context& ctx) {
  std::string page = ctx.Query("page");
  // A missing page parameter and an empty one both lead to the home page.
  if (page.empty()) page = kIndexPage;
  Answer(ctx, 200, "ok", models::FindAboutByPage(app.db, page));
}

void GetAbouts(app::App& app, web::Context& ctx) { Answer(ctx, 200, "ok", models::FindAbouts(app.db)); }

void PostAbout(app::App& app, web::Context& ctx) {
  const std::string title_cn = ctx.PostForm("title_cn");
  const std::string title_en = ctx.PostForm("title_en");
  const std::string html_cn = ctx.PostForm("html_cn");
  const std::string html_en = ctx.PostForm("html_en");
  // Titles and texts are required in both languages; keywords, descriptions and css_js may be
  // empty and are passed on that way.
  if (title_cn.empty() || title_en.empty() || html_cn.empty() || html_en.empty()) return Answer(ctx, 400, "error");
  models::UpdateAbout(app.db, kIndexPage, title_cn, title_en, ctx.PostForm("keywords_cn"), ctx.PostForm("keywords_en"),
                      ctx.PostForm("desc_cn"), ctx.PostForm("desc_en"), ctx.PostForm("css_js"), html_cn, html_en);
  Answer(ctx, 200, "ok", "");
}

}  // namespace controller
