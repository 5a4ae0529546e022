// Who is connected now: the live visitor lists of the back office.
#pragma once

#include <string>

#include "app/app.h"
#include "web/context.h"

namespace controller {

// One connected visitor of the calling agent.
struct VisitorOnline {
  std::string Uid;
  std::string Username;
  std::string Avator;
  std::string LastMessage;
};

void GetVisitorOnlines(app::App& app, web::Context& ctx);       // GET /visitors_online
void GetKefusVisitorOnlines(app::App& app, web::Context& ctx);  // GET /visitors_kefu_online
void DeleteOnlineTcp(web::Context& ctx);         // GET /clear_online_tcp

}  // namespace controller
