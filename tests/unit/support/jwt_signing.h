// Token building for tests: any header, HMAC or RS256 signatures, and fresh
// RSA key pairs, made with OpenSSL directly rather than with the code under test.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/base64.h"

namespace testsupport {

// Builds the exact text a signature covers, "header.claims" in base64url. Both parts are taken as
// given and not parsed, so a test can also build tokens from malformed JSON.
inline std::string Segments(std::string_view header, std::string_view claims) {
  return tools::Base64UrlEncode(header) + "." + tools::Base64UrlEncode(claims);
}

// Nothing compares the header with `md`, so a test can name one algorithm and sign with another.
inline std::string HmacTokenRaw(const EVP_MD* md, std::string_view header, std::string_view claims,
                                std::string_view key) {
  std::string input = Segments(header, claims);
  // The buffer fits the largest digest. HMAC sets len to the real size, 32 for SHA-256 or 64 for
  // SHA-512, and only those bytes are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + tools::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// An HMAC token whose header names `alg` and is signed with `md`.
inline std::string HmacToken(const EVP_MD* md, std::string_view alg, const nlohmann::json& claims,
                             std::string_view key) {
  return HmacTokenRaw(md, nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump(), claims.dump(), key);
}

struct RsaKeyPair {
  std::shared_ptr<EVP_PKEY> key;  // private and public
  std::string public_pem;
};

// Each call generates a new key, so two pairs serve as a right and a wrong key. The private half
// stays in `key`; public_pem holds only the public half, for the verifying side.
inline RsaKeyPair MakeRsaKeyPair(unsigned bits = 2048) {
  RsaKeyPair pair;
  pair.key.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pair.key || !bio || PEM_write_bio_PUBKEY(bio.get(), pair.key.get()) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  char* data = nullptr;
  // data points into memory the BIO owns and has no terminating zero, so it is copied by length
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  pair.public_pem.assign(data, static_cast<std::size_t>(len));
  return pair;
}

inline std::string Rs256Token(EVP_PKEY* key, std::string_view header, std::string_view claims) {
  std::string input = Segments(header, claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // No padding is set, so OpenSSL uses its RSA default, PKCS #1 v1.5, which RS256 requires. The
  // first EVP_DigestSign gets a null buffer and only reports the room needed, 256 bytes for a
  // 2048-bit key.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    throw std::runtime_error("RS256 signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("RS256 signing failed");
  }
  // The second call stores the actual signature length in len, which may be below the size
  // reported first, so the surplus is cut before encoding.
  sig.resize(len);
  return input + "." + tools::Base64UrlEncode(sig);
}

// Fixes a matching RS256 header for the ordinary case; tokens with another header go through the
// overload above.
inline std::string Rs256Token(EVP_PKEY* key, const nlohmann::json& claims) {
  return Rs256Token(key, R"({"alg":"RS256","typ":"JWT"})", claims.dump());
}

}  // namespace testsupport
