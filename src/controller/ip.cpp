#include "controller/ip.h"

#include <charconv>
#include <cstdint>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/ipblacks.h"
#include "models/paging.h"

namespace controller {

namespace {

// A decimal page number; missing, malformed or 0 is page 1. A negative page
// is kept: it names no rows.
std::int64_t PageNumber(const std::string& text) {
  const char* begin = text.data();
  const char* last = text.data() + text.size();
  if (begin != last && *begin == '+') ++begin;
  std::int64_t page = 0;
  auto [end, ec] = std::from_chars(begin, last, page);
  if (ec != std::errc() || end != last || page == 0) return 1;
  return page;
}

}  // namespace

void PostIpblack(app::App& app, web::Context& ctx) {
  const std::string ip = ctx.PostForm("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  models::CreateIpblack(app.db, ip, middleware::KefuName(ctx));
  Answer(ctx, 200, "添加黑名单成功!");
}

void DelIpblack(app::App& app, web::Context& ctx) {
  const std::string ip = ctx.Query("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  models::DeleteIpblackByIp(app.db, ip);
  Answer(ctx, 200, "删除黑名单成功!");
}

void GetIpblacks(app::App& app, web::Context& ctx) {
  const std::int64_t page = PageNumber(ctx.Query("page"));
  const std::uint64_t count = models::CountIps(app.db);
  std::vector<models::Ipblack> list;
  if (page > 0) list = models::FindIps(app.db, "", {}, static_cast<std::uint64_t>(page), models::ListPageSize);
  Answer(ctx, 200, "ok",
         ordered_json{{"count", count}, {"list", list}, {"pagesize", models::ReportedPageSize}});
}

void GetIpblacksByKefuId(app::App& app, web::Context& ctx) {
  Answer(ctx, 200, "ok", models::FindIpsByKefuId(app.db, middleware::KefuName(ctx)));
}

}  // namespace controller
