// Agent login: name and password for an agent token.
#pragma once

#include "web/context.h"

namespace controller {

// POST /check with the form fields "username" and "password".
void LoginCheckPass(web::Context& ctx);

}  // namespace controller
