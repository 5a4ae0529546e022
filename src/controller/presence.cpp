#include "controller/presence.h"

#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/messages.h"
#include "ws/hub.h"

namespace controller {
namespace {

// The last message text of each of these visitors (absent: none). The hub's
// snapshot is taken first, so no registry lock is held during the query.
std::unordered_map<std::string, std::string> lastMessages(app::App& app, const std::vector<ws::VisitorView>& visitors) {
  std::vector<std::string> ids;
  ids.reserve(visitors.size());
  for (const ws::VisitorView& v : visitors) ids.push_back(v.Id);
  std::unordered_map<std::string, std::string> last;
  for (models::Message& m : models::FindLastMessage(app.db, ids)) last[m.visitor_id] = std::move(m.content);
  return last;
}

std::string valueOr(const std::unordered_map<std::string, std::string>& map, const std::string& key,
                    const std::string& fallback) {
  auto it = map.find(key);
  return it == map.end() || it->second.empty() ? fallback : it->second;
}

}  // namespace

void GetVisitorOnlines(app::App& app, web::Context& ctx) {
  std::vector<ws::VisitorView> visitors = app.hub.Visitors();
  auto last = lastMessages(app, visitors);
  ordered_json list = ordered_json::array();
  for (const ws::VisitorView& v : visitors) {
    list.push_back(SortedObject(nlohmann::json{
        {"uid", v.Id}, {"name", v.Name}, {"avator", v.Avator}, {"last_message", valueOr(last, v.Id, "")}}));
  }
  // Only WebSocket connections are kept: the list of raw connections is always empty.
  Answer(ctx, 200, "ok", ordered_json{{"tcp", ordered_json::array()}, {"ws", std::move(list)}});
}

void GetKefusVisitorOnlines(app::App& app, web::Context& ctx) {
  const std::string kefu_name = middleware::KefuName(ctx);
  std::vector<ws::VisitorView> mine = app.hub.VisitorsOfKefu(kefu_name);
  auto last = lastMessages(app, mine);
  ordered_json list = ordered_json::array();
  for (const ws::VisitorView& v : mine) {
    VisitorOnline online{v.Id, v.Name, v.Avator, valueOr(last, v.Id, "new visitor")};
    list.push_back(ordered_json{{"uid", online.Uid},
                                {"username", online.Username},
                                {"avator", online.Avator},
                                {"last_message", online.LastMessage}});
  }
  Answer(ctx, 200, "ok", std::move(list));
}

void DeleteOnlineTcp(web::Context& ctx) {
  // Its "ip" names a raw connection to drop, or "all"; there are none to drop.
  Answer(ctx, 200, "ok");
}

}  // namespace controller
