#include "controller/visitor.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "chat/connections.h"
#include "chat/notice_mail.h"
#include "controller/numbers.h"
#include "library/logger/logger.h"
#include "middleware/dovra_auth/auth_jwt.h"
#include "middleware/ipblack.h"
#include "middleware/jwt.h"
#include "middleware/visitor_auth.h"
#include "models/paging.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/base64.h"
#include "tools/limits.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "tools/useragent.h"
#include "tools/uuid.h"
#include "ws/ws.h"

namespace controller {
namespace {

constexpr const char* kMobileAvatar = "/static/images/1.png";
constexpr const char* kDesktopAvatar = "/static/images/2.png";
constexpr const char* kIncoming = " incoming!";
constexpr std::string_view kLocalMachine = "本机地址";
// Two zero-width spaces on each side keep the text apart from any real place name.
constexpr const char* kUnknownRegion = "\u200b\u200bUnrecognized Region\u200b\u200b";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A member of the extra object: false when it has a value that is no text.
bool readText(const nlohmann::json& value, std::string* out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  *out = value.get<std::string>();
  return true;
}

// Who logs in: the platform's user when the identity token names one; the
// visitor the form names only with that visitor's credential; else someone new.
tools::VisitorCredential whoLogsIn(const web::Context& ctx) {
  dovra_auth::UserSession user = dovra_auth::GetDOVRAUser(ctx);
  if (!user.Userno.empty()) {
    logger::Infof("parse dovra user season success us:{{{} {} {} {}}}", user.Id, user.Userno, user.NickName, user.Jti);
    return {user.Userno, /*platform=*/true};
  }
  // A login without a token is an anonymous visitor; one whose token gave no
  // user number is a failure (the identity step logged why, if it did not verify).
  if (ctx.GetAs<std::string>(dovra_auth::kJwtTokenKey)) logger::Errorf("parse dovra user season failed");
  // An id that is not yet stored is not taken either: it could be a platform
  // user's number, claimed before that user's first visit.
  std::string id = ctx.PostForm("visitor_id");
  std::optional<tools::VisitorCredential> held = middleware::CheckVisitorToken(ctx);
  if (!id.empty() && held && held->visitor_id == id && !held->platform) return {id, false};
  return {tools::Uuid(), false};
}

}  // namespace

std::optional<VisitorExtra> ParseVisitorExtra(std::string_view json_text) {
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  VisitorExtra extra;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (equalsIgnoringCase(key, "visitorName")) field = &extra.VisitorName;
    if (equalsIgnoringCase(key, "visitorAvatar")) field = &extra.VisitorAvatar;
    if (field && !readText(value, field)) return std::nullopt;
  }
  return extra;
}

VisitorPlace PlaceOf(const std::optional<tools::IpLocation>& location) {
  VisitorPlace place;
  if (!location) {
    place.name = "visitor";
    place.city = kUnknownRegion;
  } else {
    place.name = location->country_name + location->region_name + location->city_name;
    place.city = place.name;
    if (location->city_name == kLocalMachine || location->region_name == kLocalMachine ||
        location->country_name == kLocalMachine) {
      place.city = "local address";
    }
  }
  if (place.name == "本机地址本机地址") place.name = "local visitor";
  return place;
}

void PostVisitorLogin(app::App& app, web::Context& ctx) {
  const std::string client_ip = ctx.ClientIp();
  const std::string to_id = ctx.PostForm("to_id");
  const std::string refer = ctx.PostForm("refer");
  const std::string raw_extra = ctx.PostForm("extra");

  std::string avator = tools::IsMobile(ctx.Header("User-Agent")) ? kMobileAvatar : kDesktopAvatar;
  const tools::VisitorCredential who = whoLogsIn(ctx);
  const std::string& visitor_id = who.visitor_id;
  if (middleware::RefuseBlockedVisitor(app.db, ctx, visitor_id)) return;
  auto [name, city] = PlaceOf(tools::ParseIp(client_ip));

  if (std::string decoded = tools::Base64Decode(raw_extra); !decoded.empty()) {
    if (auto extra = ParseVisitorExtra(decoded)) {
      if (!extra->VisitorName.empty()) name = extra->VisitorName;
      if (!extra->VisitorAvatar.empty()) avator = extra->VisitorAvatar;
    }
  }

  if (name.empty() || avator.empty() || to_id.empty() || visitor_id.empty() || refer.empty() || city.empty() ||
      client_ip.empty()) {
    return Answer(ctx, 400, "error");
  }
  models::User kefu = models::FindUser(app.db, to_id);
  if (kefu.id == 0) return Answer(ctx, 400, "客服不存在");

  std::optional<models::Visitor> known = models::TryFindVisitorByVistorId(app.db, visitor_id);
  models::Visitor visitor = known.value_or(models::Visitor{});
  bool stored = false;
  if (!known) {
    stored = false;  // the database did not answer: neither a new row nor an update is safe
  } else if (!visitor.name.empty()) {
    // A known visitor keeps the avatar it was first given.
    avator = visitor.avator;
    stored = models::UpdateVisitor(app.db, name, avator, visitor_id, 1, client_ip, client_ip, refer, raw_extra);
  } else {
    // The stored login name: names compare without regard to case in the
    // database but exactly in the hub.
    stored = models::CreateVisitor(app.db, name, avator, client_ip, kefu.name, visitor_id, refer, city, client_ip,
                                   raw_extra);
  }
  // Without its row the chat window's connection would be refused ("访客不存在").
  if (!stored) return ctx.JSON(503, nlohmann::json{{"code", 500}, {"msg", "访客未保存，请重试"}});
  visitor.name = name;
  visitor.avator = avator;
  visitor.to_id = kefu.name;
  visitor.client_ip = client_ip;
  visitor.visitor_id = visitor_id;

  chat::SendNoticeEmail(app.db, kefu.name, name, kIncoming, &app.metrics);  // queued: the mail goes out in the background
  tools::Go([&app, kefu_name = kefu.name, name, avator, visitor_id] {
    SendVisitorLoginNotice(app, kefu_name, name, avator, name + kIncoming, visitor_id);
  });
  tools::Go([&app, kefu_name = kefu.name, visitor] { chat::VisitorOnline(app, kefu_name, visitor); });

  ordered_json result = visitor;
  result["visitor_token"] = middleware::IssueVisitorToken(who);
  Answer(ctx, 200, "ok", std::move(result));
}

void SendVisitorLoginNotice(app::App& app, const std::string& kefu_name, const std::string& visitor_name,
                            const std::string& avator, const std::string& content, const std::string& visitor_id) {
  if (!app.limiter.LimitFreqSingle("sendnotice:" + visitor_id, 1, 120)) {
    tools::LogPrintln("SendVisitorLoginNotice limit");
    return;
  }
  nlohmann::json data{{"username", visitor_name}, {"avator", avator}, {"content", content}};
  ws::OneKefuMessage(app.hub, app.log, kefu_name, ws::ObjectFrame("notice", data));
}

void GetVisitor(app::App& app, web::Context& ctx) {
  Answer(ctx, 200, "ok", models::FindVisitorByVistorId(app.db, ctx.Query("visitorId")));
}

void GetVisitors(app::App& app, web::Context& ctx) {
  const std::uint64_t page = WholeNumber(ctx.Query("page"));
  std::uint64_t page_size = WholeNumber(ctx.Query("pagesize"));
  if (page_size == 0) page_size = models::ListPageSize;
  const std::string kefu_name = middleware::KefuName(ctx);
  Answer(ctx, 200, "ok",
         ordered_json{{"count", models::CountVisitorsByKefuId(app.db, kefu_name)},
                      {"list", models::FindVisitorsByKefuId(app.db, page, page_size, kefu_name)},
                      {"pagesize", models::ReportedPageSize}});
}

}  // namespace controller
