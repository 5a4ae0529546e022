/*
 * Reads stored conversations for the chat page and the back office, and counts what is unread. Two
 * handlers return a whole conversation and mark it read, one before answering and one in a
 * background task; the paged list and the unread counts change nothing. Names and avatars come
 * from separate lookups in the first handler and from the joined message rows in the full
 * back-office list.
 */
#include "controller/history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "controller/numbers.h"
#include "middleware/jwt.h"
#include "models/messages.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/tasks.h"

namespace controller {
namespace {

// An ordered object keeps the keys as listed here, unlike the sorted objects used further down.
ordered_json toJson(const ChatMessage& m) {
  return ordered_json{{"time", m.Time}, {"content", m.Content}, {"mes_type", m.MesType}, {"name", m.Name},
                      {"avator", m.Avator}};
}

}  // namespace

void GetMessagesV2(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  std::vector<models::Message> messages = models::FindMessageByVisitorId(app.db, visitor_id);

  // Names come from the parties of the first message; they are looked up
  // again only while one of them is still unknown.
  models::User kefu;
  models::Visitor visitor;
  bool looked_up = false;
  ordered_json lines = ordered_json::array();
  for (const models::Message& m : messages) {
    // Normally this runs for the first message alone. While either name stays empty, both lookups
    // are repeated for each further message.
    if (!looked_up || kefu.name.empty() || visitor.name.empty()) {
      kefu = models::FindUser(app.db, m.kefu_id);
      visitor = models::FindVisitorByVistorId(app.db, m.visitor_id);
      looked_up = true;
    }
    ChatMessage line{m.created_at.Format(), m.content, m.mes_type, visitor.name, visitor.avator};
    // The line starts out with the visitor's name and picture, so only the agent's messages need
    // replacing.
    if (m.mes_type == "kefu") {
      line.Name = kefu.nickname;
      line.Avator = kefu.avator;
    }
    lines.push_back(toJson(line));
  }
  // Runs after the messages are loaded, so the list is built from the state before the marking.
  models::ReadMessageByVisitorId(app.db, visitor_id);
  Answer(ctx, 200, "ok", std::move(lines));
}

void GetMessagespages(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitor_id");
  const std::uint64_t page = WholeNumber(ctx.DefaultQuery("page", "1"));
  // A request for 100 gets 20, and the answer reports the reduced size, so a client can work out
  // the pages from "count" and "pagesize".
  const std::uint64_t page_size = std::min(WholeNumber(ctx.DefaultQuery("pagesize", "10")), kMaxMessagePageSize);
  const std::uint64_t count = models::CountMessage(app.db, "visitor_id = ?", {visitor_id});
  Answer(
      ctx, 200, "ok",
      ordered_json{{"count", count},
                   {"list", models::FindMessageByPage(app.db, page, page_size, "message.visitor_id = ?", {visitor_id})},
                   {"page", page},
                   {"pagesize", page_size}});
}

void GetUnreadCounts(app::App& app, web::Context& ctx) {
  // Collected in a sorted map first, so the visitor ids come out in ascending order; with nothing
  // unread the result is an empty object, not null.
  nlohmann::json counts = nlohmann::json::object();
  for (auto& [visitor_id, n] : models::CountUnreadFromVisitors(app.db, middleware::KefuName(ctx)))
    counts[visitor_id] = n;
  Answer(ctx, 200, "ok", SortedObject(counts));
}

void GetVisitorMessage(app::App& app, web::Context& ctx) {
  const std::string visitor_id = ctx.Query("visitorId");
  ordered_json lines = ordered_json::array();
  for (const models::MessageKefu& m : models::FindMessageByWhere(app.db, "message.visitor_id= ?", {visitor_id})) {
    lines.push_back(SortedObject(nlohmann::json{{"time", m.created_at.Format()},
                                                {"content", m.content},
                                                {"mes_type", m.mes_type},
                                                {"visitor_name", m.visitor_name},
                                                {"visitor_avator", m.visitor_avator},
                                                {"kefu_name", m.kefu_name},
                                                {"kefu_avator", m.kefu_avator}}));
  }
  // The answer does not wait for this update. The id is copied because the task may outlive this
  // call, while app is held by reference and must outlive the task.
  tools::Go([&app, visitor_id] { models::ReadMessageByVisitorId(app.db, visitor_id); });
  Answer(ctx, 200, "ok", std::move(lines));
}

}  // namespace controller
