/*
 * Builds the Content-Security-Policy header for three kinds of page. Each public policy function
 * passes its own directives to setPolicy, which adds the default, script and frame-ancestors
 * parts. Script sources depend on the request's Host header and the engine's "assets" value; the
 * chat window's frame ancestors come from a stored setting. Text from outside is checked before it
 * enters the header.
 */
#include "middleware/page_policy.h"

#include <regex>

#include "models/configs.h"
#include "web/engine.h"

namespace middleware {
namespace {

// A Host header that can stand in a source expression; nothing else.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // Colon and brackets admit ports and IPv6 addresses such as "[::1]:8080". A blank or ';' would
    // start a new source or directive in the policy.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Only the scripts of /static/js/, also under the present version's token
// (the pages' `{{assets}}`): uploads are served from the same origin. An http
// source also matches the https page that a proxy serves.
std::string scriptSources(web::Context& ctx) {
  const std::string host = ctx.Header("Host");
  if (!plainHost(host)) return "'self'";
  std::string sources = "http://" + host + "/static/js/";
  const std::string assets = ctx.GetEngine().TemplateValue("assets");
  if (!assets.empty() && assets.find_first_of(" ;,") == std::string::npos) sources += " http://" + host + assets + "/js/";
  return sources;
}

// `rest` must come without a leading or trailing semicolon, since the separators are added here.
void setPolicy(web::Context& ctx, std::string_view rest, std::string_view ancestors) {
  ctx.SetHeader("Content-Security-Policy", "default-src 'self'; script-src " + scriptSources(ctx) + "; " +
                                               std::string(rest) + "; frame-ancestors " + std::string(ancestors));
}

}  // namespace

void OfficePagePolicy(web::Context& ctx) {
  setPolicy(ctx,
            "style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; connect-src 'self' ws: wss:; "
            "media-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'",
            "'self'");
}

void IndexPagePolicy(web::Context& ctx) {
  setPolicy(ctx,
            "style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; connect-src 'self'; frame-src 'self'; "
            "object-src 'none'; base-uri 'none'",
            "'self'");
}

void ChatPagePolicy(app::App& app, web::Context& ctx) {
  setPolicy(ctx,
            "style-src 'self'; img-src 'self' https: data: blob:; connect-src 'self' ws: wss:; media-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'",
            ChatFrameAncestors(models::FindConfig(app.db, "ChatFrameAncestors")));
}

std::string ChatFrameAncestors(std::string_view setting) {
  // Static, so the pattern is compiled once. regex_match needs the whole item to fit, which keeps
  // ';' and quoted keywords out of the header.
  static const std::regex origin(R"(https?://(\*\.)?[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*(:([0-9]{1,5}|\*))?/?)");
  std::string sources = "'self'";
  std::size_t at = 0;
  while (at < setting.size()) {
    const std::size_t end = setting.find_first_of(" \t\r\n,", at);
    const std::string item(setting.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? setting.size() : end + 1;
    if (item == "*" || std::regex_match(item, origin)) sources += " " + item;
  }
  return sources;
}

}  // namespace middleware
