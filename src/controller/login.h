// Agent login: name and password for an agent token.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

// POST /check with the form fields "username" and "password".
void LoginCheckPass(app::App& app, web::Context& ctx);

}  // namespace controller
