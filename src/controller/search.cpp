/*
 * Answers one page of an agent's inbox search. The query text is cut and split into terms, the
 * paging values are brought into range, and both go to models::Search with the name of the calling
 * agent, so the search is tied to that agent and not to a request parameter. The hits go back as
 * JSON with the terms and the engine used.
 */
#include "controller/search.h"

#include <algorithm>
#include <string>

#include "controller/answer.h"
#include "controller/numbers.h"
#include "middleware/jwt.h"
#include "models/search.h"

namespace controller {

void GetSearch(app::App& app, web::Context& ctx) {
  std::string q = ctx.Query("q");
  if (q.size() > kMaxSearchTextBytes) q.resize(kMaxSearchTextBytes);
  const std::vector<std::string> terms = models::SearchTerms(q);
  if (terms.empty()) return Answer(ctx, 400, "参数错误");
  const std::uint64_t page = std::max<std::uint64_t>(1, WholeNumber(ctx.Query("page")));
  std::uint64_t page_size = WholeNumber(ctx.Query("pagesize"));
  // With the limits in the header, pagesize 0 becomes 20 and 200 becomes 50. The reply reports
  // these corrected values, so a client should page by them and not by what it asked for.
  if (page_size == 0) page_size = kSearchPageSize;
  page_size = std::min(page_size, kMaxSearchPageSize);

  const models::SearchPage found = models::Search(app.db, middleware::KefuName(ctx), terms, page, page_size);
  if (!found.error.empty()) return Answer(ctx, 500, "查询失败");
  ordered_json list = ordered_json::array();
  for (const models::SearchHit& h : found.hits) {
    list.push_back(SortedObject({{"kind", h.kind},
                                 {"message_id", h.message_id},
                                 {"position", h.position},
                                 {"visitor_id", h.visitor_id},
                                 {"visitor_name", h.visitor_name},
                                 {"avator", h.visitor_avator},
                                 {"time", h.time},
                                 {"snippet", h.snippet}}));
  }
  ordered_json terms_json = ordered_json::array();
  for (const std::string& t : terms) terms_json.push_back(t);
  Answer(ctx, 200, "ok",
         SortedObject({{"list", std::move(list)},
                       {"page", page},
                       {"pagesize", page_size},
                       {"more", found.more},
                       {"terms", std::move(terms_json)},
                       {"engine", models::SearchEngineName(found.engine)}}));
}

}  // namespace controller
