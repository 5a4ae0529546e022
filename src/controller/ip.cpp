#include "controller/ip.h"

#include <charconv>
#include <cstdint>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/ipblacks.h"
#include "models/paging.h"
#include "models/visitor_blocks.h"
#include "ws/ws.h"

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

void PostIpblack(web::Context& ctx) {
  const std::string ip = ctx.PostForm("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  models::CreateIpblack(ip, middleware::KefuName(ctx));
  Answer(ctx, 200, "添加黑名单成功!");
}

void DelIpblack(web::Context& ctx) {
  const std::string ip = ctx.Query("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  models::DeleteIpblackByIp(ip);
  Answer(ctx, 200, "删除黑名单成功!");
}

void GetIpblacks(web::Context& ctx) {
  const std::int64_t page = PageNumber(ctx.Query("page"));
  const std::uint64_t count = models::CountIps();
  std::vector<models::Ipblack> list;
  if (page > 0) list = models::FindIps("", {}, static_cast<std::uint64_t>(page), models::ListPageSize);
  Answer(ctx, 200, "ok",
         ordered_json{{"count", count}, {"list", list}, {"pagesize", models::ReportedPageSize}});
}

void GetIpblacksByKefuId(web::Context& ctx) {
  Answer(ctx, 200, "ok", models::FindIpsByKefuId(middleware::KefuName(ctx)));
}

void PostVisitorBlock(web::Context& ctx) {
  const std::string visitor_id = ctx.PostForm("visitor_id");
  if (visitor_id.empty()) return Answer(ctx, 400, "visitor_id不能为空");
  if (!models::CreateVisitorBlock(visitor_id, middleware::KefuName(ctx))) return Answer(ctx, 500, "拉黑失败");
  // A window that is open now ends as an agent's close ends it; its next login is refused.
  bool write_ok = false;
  ws::CurrentHub().CloseVisitor(visitor_id, ws::MakeSharedFrame(ws::TextFrame("force_close", visitor_id)), &write_ok);
  Answer(ctx, 200, "拉黑成功");
}

void DelVisitorBlock(web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  if (visitor_id.empty()) return Answer(ctx, 400, "visitor_id不能为空");
  models::DeleteVisitorBlock(visitor_id);
  Answer(ctx, 200, "已取消拉黑");
}

void GetVisitorBlocks(web::Context& ctx) { Answer(ctx, 200, "ok", models::FindVisitorBlocks()); }

}  // namespace controller
