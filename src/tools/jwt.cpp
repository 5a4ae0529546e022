/*
 * Builds and checks signed tokens. Both verifiers split and decode the text with decode, compare
 * the header's algorithm with what they accept, check the signature over the received bytes and
 * then look at the time claims, so the times of a forged token never decide the result. The HMAC
 * functions report failure as an empty optional, VerifyRs256 as a VerifiedToken holding a fault
 * and a text. OpenSSL's per-thread error queue is the one shared state to mind: it is cleared
 * after use, so that an old error is not reported for a later call.
 */
#include "tools/jwt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>

#include "common/settings.h"
#include "tools/base64.h"
#include "tools/hash.h"

namespace tools {
namespace {

using nlohmann::json;

struct Decoded {
  json header;
  json claims;
  // A view into the caller's token, so a Decoded must not outlive that text.
  std::string_view signing_input;  // "header.claims" as received
  std::string signature;
};

VerifiedToken failed(TokenFault fault, std::string error) {
  VerifiedToken v;
  v.fault = fault;
  v.error = std::move(error);
  return v;
}

// With exceptions off, bad JSON gives a discarded value. is_object() rejects it together with
// arrays and plain values.
std::optional<json> decodeObject(std::string_view part) {
  std::optional<std::string> text = Base64UrlDecode(part);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Needs exactly two dots. In "a.b.c" they are at 1 and 3, so the header is "a", the claims "b",
// the signature starts at 4 and the signing input is "a.b".
std::optional<Decoded> decode(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  Decoded d;
  std::optional<json> header = decodeObject(token.substr(0, first));
  std::optional<json> claims = decodeObject(token.substr(first + 1, second - first - 1));
  std::optional<std::string> signature = Base64UrlDecode(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  d.header = std::move(*header);
  d.claims = std::move(*claims);
  // The signature covers the encoded text as it came; writing the JSON again could change spacing
  // or key order and break the check.
  d.signing_input = token.substr(0, second);
  d.signature = std::move(*signature);
  return d;
}

// A missing or non-text "alg" gives an empty string, which matches no accepted name.
std::string algorithmOf(const json& header) {
  auto it = header.find("alg");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Exact, case-sensitive match. "RS256" gives nothing, so ParseToken cannot mistake a public key's
// algorithm for an HMAC.
std::optional<ShaBits> hmacBits(std::string_view alg) {
  if (alg == "HS256") return ShaBits::k256;
  if (alg == "HS384") return ShaBits::k384;
  if (alg == "HS512") return ShaBits::k512;
  return std::nullopt;
}

std::string opensslError(std::string_view fallback) {
  // Takes the oldest queued error, then drops the rest. Code 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// A time claim that is present must be a number and hold at `now`.
TokenFault checkTimes(const json& claims, double now, bool check_iat, std::string* error) {
  struct Rule {
    const char* name;
    bool (*holds)(double value, double now);
    TokenFault fault;
    const char* text;
  };
  // The first rule that fails names the fault. With "exp" 100 a token holds at 99.5 and is expired
  // at 100; with "nbf" 100 it is valid from 100 on.
  static const Rule kRules[] = {
      {"exp", [](double exp, double t) { return t < exp; }, TokenFault::kExpired, "token is expired"},
      {"nbf", [](double nbf, double t) { return t >= nbf; }, TokenFault::kNotYetValid, "token is not valid yet"},
      {"iat", [](double iat, double t) { return iat <= t; }, TokenFault::kIssuedInFuture,
       "token used before issued"},
  };
  for (const Rule& rule : kRules) {
    // Skips the type check as well: without check_iat, an "iat" that is text passes.
    if (!check_iat && std::string_view(rule.name) == "iat") continue;
    auto it = claims.find(rule.name);
    if (it == claims.end()) continue;
    if (!it->is_number()) {
      *error = std::string("invalid type for claim ") + rule.name;
      return TokenFault::kMalformed;
    }
    if (!rule.holds(it->get<double>(), now)) {
      *error = rule.text;
      return rule.fault;
    }
  }
  return TokenFault::kNone;
}

// Keeps fractions of a second: at 1000.4 an "iat" of 1001 still lies in the future.
double secondsOf(TokenClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void PublicKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::optional<std::string> MakeToken(const json& claims) { return MakeToken(claims, common::TokenKey()); }

std::optional<std::string> MakeToken(const json& claims, std::string_view key) {
  if (!claims.is_object() || key.empty()) return std::nullopt;
  std::string payload;
  try {
    payload = claims.dump();
  } catch (const json::exception&) {  // text that is not UTF-8
    return std::nullopt;
  }
  // Encoded once, on the first call. The algorithm named here has to match the ShaBits passed to
  // Hmac below, or ParseToken would compute another signature.
  static const std::string kHeader = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string input = kHeader + "." + Base64UrlEncode(payload);
  std::optional<std::string> signature = Hmac(ShaBits::k256, key, input);
  if (!signature) return std::nullopt;
  return input + "." + Base64UrlEncode(*signature);
}

std::optional<json> ParseToken(std::string_view token) { return ParseToken(token, common::TokenKey()); }

std::optional<json> ParseToken(std::string_view token, std::string_view key, TokenClock::time_point now) {
  // Anyone can compute an HMAC under an empty key, so such a key verifies nothing.
  if (key.empty()) return std::nullopt;
  std::optional<Decoded> d = decode(token);
  if (!d) return std::nullopt;
  std::optional<ShaBits> bits = hmacBits(algorithmOf(d->header));
  if (!bits) return std::nullopt;
  std::optional<std::string> expected = Hmac(*bits, key, d->signing_input);
  // An ordinary comparison stops at the first difference, and its duration would tell how much of
  // a guessed signature was right.
  if (!expected || !EqualInConstantTime(*expected, d->signature)) return std::nullopt;
  std::string error;
  if (checkTimes(d->claims, secondsOf(now), /*check_iat=*/true, &error) != TokenFault::kNone) return std::nullopt;
  // The claims are a member of a local object, so without std::move the return would copy them.
  return std::move(d->claims);
}

// Reports the first failure in the order form, algorithm, key, signature, times. The key stays the
// caller's and is not freed.
VerifiedToken VerifyRs256(std::string_view token, EVP_PKEY* key, TokenClock::time_point now) {
  std::optional<Decoded> d = decode(token);
  if (!d) return failed(TokenFault::kMalformed, "token is malformed");
  if (algorithmOf(d->header) != "RS256") return failed(TokenFault::kAlgorithm, "signing method is not RS256");
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return failed(TokenFault::kNoKey, "no RSA key");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return negative values for errors, so
  // the results are compared with 1 and not used as booleans.
  bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(d->signature.data()),
                                d->signature.size(), reinterpret_cast<const unsigned char*>(d->signing_input.data()),
                                d->signing_input.size()) == 1;
  ERR_clear_error();
  if (!valid) return failed(TokenFault::kSignature, "signature is invalid");

  std::string error;
  TokenFault fault = checkTimes(d->claims, secondsOf(now), /*check_iat=*/false, &error);
  if (fault != TokenFault::kNone) return failed(fault, std::move(error));

  VerifiedToken v;
  v.header = std::move(d->header);
  v.claims = std::move(d->claims);
  return v;
}

PublicKey ReadRsaPublicKeyPem(std::string_view pem, std::string* error) {
  // The BIO reads the caller's memory without copying it; the length is passed because a
  // string_view need not end in a zero byte.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  PublicKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    if (error) *error = opensslError("no public key in PEM text");
    return nullptr;
  }
  ERR_clear_error();
  // A "PUBLIC KEY" block can hold other key types, such as elliptic-curve keys. On refusal the
  // unique_ptr frees the parsed key.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    if (error) *error = "the public key is not an RSA key";
    return nullptr;
  }
  return key;
}

}  // namespace tools
