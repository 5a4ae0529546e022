// Agent login: name and password for an agent token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "models/models.h"
#include "web/context.h"

namespace controller {

// POST /check with the form fields "username" and "password".
void LoginCheckPass(app::App& app, web::Context& ctx);

// A new agent token for `user`, made at `created` (seconds since 1970). With `password_change`, the token
// opens only the routes of the password change (middleware/jwt.h).
std::optional<std::string> MakeAgentToken(const models::User& user, bool password_change, std::int64_t created);

}  // namespace controller
