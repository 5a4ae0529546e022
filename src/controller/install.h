// The web installer: database settings from a form, then the schema import.
#pragma once

#include <string>

#include "web/context.h"

namespace controller {

// POST /install with the form fields server, port, database, username and
// password. Works once: ./install.lock refuses every later call.
void PostInstall(web::Context& ctx);

// Runs config/tarvo.sql, statements separated by "|", on the shared handle.
// False and the reason when it could not start; a failing statement is
// logged and the import goes on.
bool install(std::string* error);

}  // namespace controller
