// Logins of one client address, limited per minute: a flood of logins from
// one place costs a visitor record (or a password check) each.
#pragma once

#include <string>

#include "tools/limits.h"
#include "web/context.h"

namespace middleware {

// A step that lets `per_minute` logins of the kind `kind` through for each
// client address in any minute (the first login of an address is not
// counted) and answers the others 429 with Retry-After.
web::Handler LoginsPerAddress(tools::Limiter& limiter, std::string kind, unsigned per_minute);

}  // namespace middleware
