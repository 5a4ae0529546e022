// JSON Web Tokens in compact form: HMAC-signed agent tokens and RS256
// verification of identity-platform tokens.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

namespace tools {

using TokenClock = std::chrono::system_clock;

// HS256 with header {"alg":"HS256","typ":"JWT"}; nothing when the claims are no
// object, cannot be written as JSON, or the key is empty.
std::optional<std::string> MakeToken(const nlohmann::json& claims);  // agent-token key
std::optional<std::string> MakeToken(const nlohmann::json& claims, std::string_view key);

// The claims of a token signed with HS256, HS384 or HS512 under `key` whose
// "exp", "nbf" and "iat" (when present) hold at `now`. Every other algorithm,
// "none" included, a bad signature or malformed text gives nothing.
std::optional<nlohmann::json> ParseToken(std::string_view token);  // agent-token key, current time
std::optional<nlohmann::json> ParseToken(std::string_view token, std::string_view key,
                                         TokenClock::time_point now = TokenClock::now());

enum class TokenFault {
  kNone,
  kMalformed,
  kAlgorithm,  // the header names an algorithm that is not accepted here
  kNoKey,
  kSignature,
  kExpired,
  kNotYetValid,
  kIssuedInFuture,
};

struct VerifiedToken {
  nlohmann::json header;
  nlohmann::json claims;  // an object when ok()
  TokenFault fault = TokenFault::kNone;
  std::string error;  // the verifier's text when not ok()
  bool ok() const { return fault == TokenFault::kNone; }
};

// Algorithm exactly "RS256" (RSASSA-PKCS1-v1_5 with SHA-256) under an RSA key;
// "exp" and "nbf" are checked without tolerance when present.
VerifiedToken VerifyRs256(std::string_view token, EVP_PKEY* key, TokenClock::time_point now = TokenClock::now());

struct PublicKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// An RSA public key from a "BEGIN PUBLIC KEY" PEM text; nullptr with `error` set
// when the text holds none or the key is not RSA.
PublicKey ReadRsaPublicKeyPem(std::string_view pem, std::string* error);

}  // namespace tools
