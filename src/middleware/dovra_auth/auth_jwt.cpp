/*
 * Turns the RS256 token of a request into a UserSession without stopping the chain.
 * MiddlewareSetIdentity calls Identity, which has ParseToken go through the sources of
 * kTokenLookup, verify the token found and return its claims; JwtToUserSession then picks out the
 * fields. Results reach later steps through request values, so GetDOVRAUser gives an empty user
 * until the middleware has run. All requests share one public key, parsed on first use and
 * replaceable by tests.
 */
#include "middleware/dovra_auth/auth_jwt.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "common/settings.h"
#include "library/logger/logger.h"
#include "tools/jwt.h"
#include "tools/mask.h"
#include "web/url.h"

namespace dovra_auth {
namespace {

// A once_flag cannot be rearmed, so parsing again means putting a fresh KeyState in place of this
// one.
struct KeyState {
  std::once_flag once;
  std::optional<std::string> pem;  // replaces the deployment setting in tests
  tools::PublicKey key;            // null when parsing failed
};

// Guards the pointer key_state, not what it points to; call_once orders the access to the key
// itself.
std::mutex key_mutex;
std::shared_ptr<KeyState> key_state = std::make_shared<KeyState>();

// The key is parsed by the first request; concurrent first requests wait for it.
std::shared_ptr<KeyState> publicKey() {
  // This copy keeps the state alive while a request uses it, even if ResetPublicKeyForTesting
  // swaps the pointer meanwhile. The lock ends before the parse, so it is held just for the copy.
  std::shared_ptr<KeyState> state;
  {
    std::lock_guard lock(key_mutex);
    state = key_state;
  }
  std::call_once(state->once, [&state] {
    std::string error;
    // A key that fails to parse stays null and is not tried again: call_once counts the run as
    // done, and the error is logged once per state.
    state->key = tools::ReadRsaPublicKeyPem(state->pem ? *state->pem : common::IdentityPublicKeyPem(), &error);
    if (!state->key) logger::Error("parse rsa public key fail err:", error);
  });
  return state;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "Bearer <token>", split at the first blank.
Found bearerToken(std::string_view value) {
  std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos || value.substr(0, blank) != kTokenHeadName) {
    return {{}, std::string(kErrInvalidAuthHeader)};
  }
  // Everything after the first blank is the token. "Bearer " alone gives an empty token with an
  // empty error, which ParseToken treats as something found, yet goes on to the next source.
  return {std::string(value.substr(blank + 1)), {}};
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both hex digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails it, while
    // "%41" passes and the index moves on past its digits.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The raw query of a URL, or nothing when the text is no URL: control
// characters, a missing scheme before ":", or a broken escape outside the query.
std::optional<std::string_view> urlQuery(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!url.empty() && url.front() == ':') return std::nullopt;
  std::string_view fragment;
  // The fragment is cut off before the query is sought, because a '?' after '#' belongs to the
  // fragment: "/a#b?c=d" has no query. The returned view points into the caller's text, which must
  // outlive it.
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  std::string_view query;
  if (std::size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (!validEscapes(url) || !validEscapes(fragment)) return std::nullopt;
  return query;
}

// The errors of a source that found nothing at all in its place, as against
// something that is no usable token.
bool foundNothing(const Found& found) {
  // Matches by error text, so a new source needs its own "empty" error in this list, or Identity
  // will log every request that lacks a token there.
  for (std::string_view nothing : {kErrEmptyAuthHeader, kErrEmptyQueryToken, kErrEmptyReferer, kErrEmptyFormToken,
                                   kErrEmptyParamToken, kErrEmptyCookieToken}) {
    if (found.error == nothing) return true;
  }
  return false;
}

using Source = Found (*)(const web::Context&, std::string_view);

// ParseToken skips a word that is not listed here, so a misspelt entry in kTokenLookup is ignored
// silently.
Source sourceFor(std::string_view word) {
  if (word == "header") return jwtFromHeader;
  if (word == "query") return jwtFromQuery;
  if (word == "referer") return jwtFromReferer;
  if (word == "form") return jwtFromForm;
  if (word == "param") return jwtFromParam;
  if (word == "cookie") return jwtFromCookie;
  return nullptr;
}

std::uint64_t idFrom(const nlohmann::json& value) {
  // Unsigned goes first because is_number_integer() is also true for unsigned values; read as
  // int64, an id above its maximum would turn negative and end up as 0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Converting a double outside the target's range is undefined, hence the bounds; the upper one
    // is 2^64, the first value that does not fit. NaN fails both comparisons and gives 0, and 7.9
    // becomes 7.
    return v >= 0 && v < 18446744073709551616.0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

std::string textFrom(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

Found jwtFromHeader(const web::Context& ctx, std::string_view name) {
  std::string value = ctx.Header(name);
  if (value.empty()) return {{}, std::string(kErrEmptyAuthHeader)};
  return bearerToken(value);
}

// The whole parameter value is taken as the token; unlike the header and the referer, no "Bearer"
// head is expected or removed.
Found jwtFromQuery(const web::Context& ctx, std::string_view name) {
  std::string token = ctx.Query(name);
  if (token.empty()) return {{}, std::string(kErrEmptyQueryToken)};
  return {std::move(token), {}};
}

Found jwtFromReferer(const web::Context& ctx, std::string_view name) {
  std::string referer = ctx.Header("Referer");
  if (referer.empty()) return {{}, std::string(kErrEmptyReferer)};
  std::optional<std::string_view> query = urlQuery(referer);
  // The text goes to the log: a token in the page address must not.
  if (!query) return {{}, std::string(kErrInvalidReferer) + tools::MaskQueryParams(referer, {name, "quorel-token"})};
  // Here the token sits in the query of the page that sent the request, and it needs the "Bearer"
  // head as in the header.
  web::ValueMap values = web::ParseQuery(*query);
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {{}, std::string(kErrEmptyQueryToken)};
  return bearerToken(it->second);
}

Found jwtFromForm(const web::Context& ctx, std::string_view name) {
  std::string token = ctx.PostForm(name);
  if (token.empty()) return {{}, std::string(kErrEmptyFormToken)};
  return {std::move(token), {}};
}

Found jwtFromParam(const web::Context&, std::string_view) { return {{}, std::string(kErrEmptyParamToken)}; }

Found jwtFromCookie(const web::Context& ctx, std::string_view name) {
  std::string token = ctx.Cookie(name);
  if (token.empty()) return {{}, std::string(kErrEmptyCookieToken)};
  return {std::move(token), {}};
}

ParsedToken ParseToken(web::Context& ctx) {
  Found found;
  bool anything = false;
  std::string_view from;
  std::string_view rest = kTokenLookup;
  // Stops at the first source that yields a token. Each try overwrites `found`, so when all fail
  // the error returned is that of the last source.
  while (found.token.empty() && !rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view pair = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    from = trim(pair.substr(0, colon));
    Source source = sourceFor(from);
    if (source == nullptr) continue;
    found = source(ctx, trim(pair.substr(colon + 1)));
    // Remembers a find that a later source overwrites: with the header "Basic abc" and no query
    // token or Referer, the error ends as "err empty Referer", but no_token stays false and
    // Identity still logs the failure.
    anything = anything || !foundNothing(found);
  }
  if (!found.error.empty()) return {std::nullopt, found.error, !anything};

  std::shared_ptr<KeyState> keys = publicKey();
  // The token can be empty here when the last source held "Bearer " with nothing after it; it
  // still goes to the verifier, but is neither logged nor stored.
  if (!found.token.empty()) {
    logger::Infof("identity token captured from {}", from);
    // Stored before verification, so the presence of "JWT_TOKEN" does not show that the token is
    // valid; a set kJwtPayloadKey that is not null does.
    ctx.Set(kJwtTokenKey, found.token);
  }
  tools::VerifiedToken verified = tools::VerifyRs256(found.token, keys->key.get());
  if (verified.fault == tools::TokenFault::kAlgorithm) return {std::nullopt, std::string(kErrInvalidSigningAlgorithm)};
  if (!verified.ok()) return {std::nullopt, verified.error};
  return {std::move(verified.claims), {}};
}

ParsedToken GetClaimsFromJWT(web::Context& ctx) { return ParseToken(ctx); }

UserSession JwtToUserSession(const nlohmann::json& claims) {
  UserSession user;
  // Null claims, which Identity passes when nothing verified, give the empty user. A missing or
  // mistyped field is left at 0 or "" without spoiling the others.
  if (!claims.is_object()) return user;
  if (auto id = claims.find("Id"); id != claims.end()) user.Id = idFrom(*id);
  user.Userno = textFrom(claims, "Userno");
  user.NickName = textFrom(claims, "NickName");
  user.Jti = textFrom(claims, "Jti");
  return user;
}

UserSession Identity(web::Context& ctx) {
  publicKey();  // also when the request carries no token, so a bad key shows at once
  ParsedToken parsed = GetClaimsFromJWT(ctx);
  if (!parsed.claims && !parsed.no_token) logger::Error("parse claims failed", parsed.error);
  nlohmann::json claims = parsed.claims ? std::move(*parsed.claims) : nlohmann::json();
  UserSession user = JwtToUserSession(claims);
  // The claims are moved away here, so the user must be built first. The value is set even when
  // null, replacing any earlier payload.
  ctx.Set(kJwtPayloadKey, std::move(claims));
  return user;
}

void MiddlewareSetIdentity(web::Context& ctx) { ctx.Set(kUserKey, Identity(ctx)); }

UserSession GetDOVRAUser(const web::Context& ctx) {
  const UserSession* user = ctx.GetAs<UserSession>(kUserKey);
  return user ? *user : UserSession{};
}

void ResetPublicKeyForTesting(std::optional<std::string> pem) {
  auto state = std::make_shared<KeyState>();
  state->pem = std::move(pem);
  // The new state is complete before the lock is taken, so a request sees either the old one or
  // the new one whole.
  std::lock_guard lock(key_mutex);
  key_state = std::move(state);
}

}  // namespace dovra_auth
