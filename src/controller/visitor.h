// The chat page's visitor login, and the back office's views of stored visitors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "tools/ip.h"
#include "web/context.h"

namespace controller {

// What the embedding website may tell about its visitor (form field "extra",
// Base64 of a JSON object).
struct VisitorExtra {
  std::string VisitorName;    // "visitorName"
  std::string VisitorAvatar;  // "visitorAvatar"
};

// Reads decoded "extra" text. Member names match without regard to letter
// case, other members are ignored; nothing when the text is no such object.
std::optional<VisitorExtra> ParseVisitorExtra(std::string_view json_text);

// The display name and the location text of a visitor at an address.
struct VisitorPlace {
  std::string name;
  std::string city;
};
VisitorPlace PlaceOf(const std::optional<tools::IpLocation>& location);

void PostVisitorLogin(app::App& app, web::Context& ctx);  // POST /visitor_login
// The arrival "notice" to the agent, at most once per 120 s for one visitor.
void SendVisitorLoginNotice(app::App& app, const std::string& kefu_name, const std::string& visitor_name,
                            const std::string& avator, const std::string& content, const std::string& visitor_id);

void GetVisitor(app::App& app, web::Context& ctx);   // GET /visitor
void GetVisitors(app::App& app, web::Context& ctx);  // GET /visitors

}  // namespace controller
