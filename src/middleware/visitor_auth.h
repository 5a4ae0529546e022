// The visitor credential on requests: issued by the visitor login, carried by
// the chat window as the header "X-Visitor-Token" or the query or form field
// "visitor_token", and checked by the routes that act for one visitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "tools/visitor_token.h"
#include "web/context.h"

namespace middleware {

inline constexpr const char* kVisitorTokenHeader = "X-Visitor-Token";
inline constexpr const char* kVisitorTokenField = "visitor_token";
// The request value a checked visitor credential sets (std::string).
inline constexpr const char* kCheckedVisitorKey = "checked_visitor_id";

// A credential for `who` under this server's key; "" when none can be made.
std::string IssueVisitorToken(const tools::VisitorCredential& who);

// The credential the request carries, when it verifies.
std::optional<tools::VisitorCredential> CheckVisitorToken(const web::Context& ctx);

// Whether the request carries a valid credential of exactly `visitor_id`.
bool CarriesVisitor(const web::Context& ctx, std::string_view visitor_id);

// Answers as the agent-token check answers a missing token, and stops the chain.
void RefuseVisitor(web::Context& ctx);

// Route steps. The visitor named by the query parameter `param` must be the
// one whose credential the request carries; ...OrAgent also lets an agent
// token through, checked and answered as JwtApiMiddleware does.
web::Handler VisitorOf(std::string param);
web::Handler VisitorOrAgentOf(app::App& app, std::string param);
// Any visitor's credential, or an agent token.
void AnyVisitorOrAgent(app::App& app, web::Context& ctx);

}  // namespace middleware
