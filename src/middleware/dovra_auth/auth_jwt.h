// The identity of a visitor signed in on the dovra platform, taken from an
// RS256 token in the request. Requests without a valid token carry an empty
// identity and are never refused; one without any token is no failure and is
// not logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/context.h"

namespace dovra_auth {

struct UserSession {
  std::uint64_t Id = 0;
  std::string Userno;
  std::string NickName;
  std::string Jti;
};

// Source:name pairs tried in order.
inline constexpr std::string_view kTokenLookup = "header:Authorization,query:Authorization,referer:Authorization";
inline constexpr std::string_view kTokenHeadName = "Bearer";
inline constexpr std::string_view kSigningAlgorithm = "RS256";

inline constexpr std::string_view kErrEmptyFormToken = "empty form token";
inline constexpr std::string_view kErrEmptyParamToken = "empty param token";
inline constexpr std::string_view kErrEmptyCookieToken = "empty cookie token";
inline constexpr std::string_view kErrEmptyQueryToken = "empty query token";
inline constexpr std::string_view kErrEmptyAuthHeader = "empty auth header";
inline constexpr std::string_view kErrInvalidAuthHeader = "invalid auth header";
inline constexpr std::string_view kErrEmptyReferer = "err empty Referer";
// Followed by the Referer, with the values of token parameters masked.
inline constexpr std::string_view kErrInvalidReferer = "err invalid Referer ";
inline constexpr std::string_view kErrInvalidSigningAlgorithm = "err invalid signingalgorithm";

// Request values.
inline constexpr const char* kJwtTokenKey = "JWT_TOKEN";      // std::string
inline constexpr const char* kJwtPayloadKey = "JWT_PAYLOAD";  // nlohmann::json: the claims, or null
inline constexpr const char* kUserKey = "DOVRA_USER";         // UserSession

// What a token source found: a token, or an error text.
struct Found {
  std::string token;
  std::string error;
};

struct ParsedToken {
  std::optional<nlohmann::json> claims;  // set when the token verified
  std::string error;
  bool no_token = false;  // no source found anything in its place
};

// Request step of the visitor login, the one reader of the identity: stores
// Identity() under "DOVRA_USER"; never stops the chain.
void MiddlewareSetIdentity(web::Context& ctx);

UserSession Identity(web::Context& ctx);

// The identity stored by MiddlewareSetIdentity, or an empty one.
UserSession GetDOVRAUser(const web::Context& ctx);

ParsedToken GetClaimsFromJWT(web::Context& ctx);

// Finds the token with the lookup, stores it under "JWT_TOKEN" and verifies it.
ParsedToken ParseToken(web::Context& ctx);

UserSession JwtToUserSession(const nlohmann::json& claims);

Found jwtFromHeader(const web::Context& ctx, std::string_view name);
Found jwtFromQuery(const web::Context& ctx, std::string_view name);
Found jwtFromReferer(const web::Context& ctx, std::string_view name);
Found jwtFromForm(const web::Context& ctx, std::string_view name);
Found jwtFromParam(const web::Context& ctx, std::string_view name);  // no route has path parameters
Found jwtFromCookie(const web::Context& ctx, std::string_view name);

// Drops the parsed key so that the next request parses `pem` (or, with
// nullopt, the deployment setting) again.
void ResetPublicKeyForTesting(std::optional<std::string> pem);

}  // namespace dovra_auth
