/*
 * Wraps OpenSSL's one-shot digest and HMAC calls, with hexadecimal text for plain digests and raw
 * bytes for HMAC. A failed digest throws, while a failed HMAC comes back as an empty optional.
 * Nothing is kept between calls.
 */
#include "tools/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tools {

namespace {

std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out, &size, md, nullptr) != 1) {
    throw std::runtime_error("message digest failed");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), size));
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Taken as unsigned so that bytes from 0x80 up give a valid table index; 0xa5 becomes "a5".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0f]);
  }
  return hex;
}

std::string Md5(std::string_view text) { return digestHex(EVP_md5(), text); }

std::string Sha1Hex(std::string_view text) { return digestHex(EVP_sha1(), text); }

std::string Sha256Hex(std::string_view text) { return digestHex(EVP_sha256(), text); }

std::optional<std::string> Hmac(ShaBits bits, std::string_view key, std::string_view data) {
  const EVP_MD* md = bits == ShaBits::k256 ? EVP_sha256() : bits == ShaBits::k384 ? EVP_sha384() : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return std::nullopt;
  }
  // Built with an explicit length, since the raw code may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first;
  // a length mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tools
