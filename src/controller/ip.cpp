#include "controller/ip.h"

#include <charconv>
#include <cstdint>

#include "controller/answer.h"
#include "middleware/admin.h"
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

void PostIpblack(app::App& app, web::Context& ctx) {
  const std::string ip = ctx.PostForm("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  models::CreateIpblack(app.db, ip, middleware::KefuName(ctx));
  Answer(ctx, 200, "添加黑名单成功!");
}

void DelIpblack(app::App& app, web::Context& ctx) {
  const std::string ip = ctx.Query("ip");
  if (ip.empty()) return Answer(ctx, 400, "请输入IP!");
  if (middleware::IsAdministrator(app, ctx)) {
    models::DeleteIpblackByIp(app.db, ip);
    return Answer(ctx, 200, "删除黑名单成功!");
  }
  // An agent lifts only its own entries; another agent's stay, and the
  // answer says that the address is still blocked.
  models::DeleteIpblackByIpOfKefu(app.db, ip, middleware::KefuName(ctx));
  if (!models::FindIp(app.db, ip).ip.empty()) return Answer(ctx, 403, "无权限");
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

void PostVisitorBlock(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.PostForm("visitor_id");
  if (visitor_id.empty()) return Answer(ctx, 400, "visitor_id不能为空");
  if (!models::CreateVisitorBlock(app.db, visitor_id, middleware::KefuName(ctx))) return Answer(ctx, 500, "拉黑失败");
  // A window that is open now ends as an agent's close ends it; its next login is refused.
  // Answered once the frame is written, as the close route is.
  const ordered_json done{{"code", 200}, {"msg", "拉黑成功"}};
  auto later = ctx.Defer();
  auto found = app.hub.CloseVisitor(visitor_id, ws::MakeSharedFrame(ws::TextFrame("force_close", visitor_id)),
                                    [later, done](const ws::VisitorView&, bool) { later->JSON(200, done); });
  if (!found) later->JSON(200, done);
}

void DelVisitorBlock(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  if (visitor_id.empty()) return Answer(ctx, 400, "visitor_id不能为空");
  // As with addresses: an agent lifts only its own blocks.
  if (!middleware::IsAdministrator(app, ctx)) {
    for (const models::VisitorBlock& block : models::FindVisitorBlocks(app.db)) {
      if (block.visitor_id == visitor_id && block.kefu_id != middleware::KefuName(ctx)) return Answer(ctx, 403, "无权限");
    }
  }
  models::DeleteVisitorBlock(app.db, visitor_id);
  Answer(ctx, 200, "已取消拉黑");
}

void GetVisitorBlocks(app::App& app, web::Context& ctx) { Answer(ctx, 200, "ok", models::FindVisitorBlocks(app.db)); }

}  // namespace controller
