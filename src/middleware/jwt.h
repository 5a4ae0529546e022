// The agent-token check of protected routes, and the guards that let every
// request pass.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "web/context.h"

namespace middleware {

// Takes the agent token from the header "quorel-token", or when that is empty
// from the query parameter of the same name. A valid token younger than 24
// hours, of an account that still exists (looked up at most every 5 seconds;
// let through while the database does not answer), sets the request values "kefu_name" (std::string) and "kefu_id"
// (double); anything else answers and stops the chain. A token of a login
// that must first change its password is refused too (code 403), but by
// JwtPasswordChangeMiddleware, the check of the routes that change it.
void JwtApiMiddleware(app::App& app, web::Context& ctx);
void JwtPasswordChangeMiddleware(app::App& app, web::Context& ctx);

// The claim that marks such a token, and whether the checked token carries it.
inline constexpr const char* kPasswordChangeClaim = "password_change";
inline constexpr const char* kPasswordChangeText = "请先修改密码";
bool PasswordChangePending(const web::Context& ctx);

// The same check without an answer: sets the two values only for kValid.
enum class TokenCheck { kValid, kInvalid, kExpired };
TokenCheck CheckAgentToken(models::Store& db, web::Context& ctx);

void JwtPageMiddleware(web::Context& ctx);
void RbacAuth(web::Context& ctx);
void DomainLimitMiddleware(web::Context& ctx);

// The checked agent's id and name ("kefu_id" cut to an integer; 0 and "" when unset).
std::uint64_t KefuId(const web::Context& ctx);
std::string KefuName(const web::Context& ctx);

// Seconds since 1970 used as "now" by the check; nullptr restores the system clock.
using NowSeconds = std::int64_t (*)();
void SetJwtClockForTesting(NowSeconds now);

}  // namespace middleware
