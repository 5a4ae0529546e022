/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into UUIDs and alphanumeric strings. Both
 * shapers go through RandomBytes, so a failing random source reaches their callers as an
 * exception.
 */
#include "tools/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "tools/hash.h"

namespace tools {

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes its length as an int, so a larger request is filled in parts of at most
    // INT_MAX.
    std::size_t part = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), static_cast<int>(part)) != 1) {
      throw std::runtime_error("secure random source failed");
    }
    done += part;
  }
  return bytes;
}

std::string Uuid() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexLower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string RandomAlnum(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  // Bytes from 248 up are dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 / kSize * kSize;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Asks for 8 bytes more than are missing, since 8 of the 256 byte values are dropped; the
    // outer loop draws again if that was still too few.
    for (unsigned char c : RandomBytes(n - out.size() + 8)) {
      if (c >= kLimit) continue;
      out.push_back(kAlphabet[c % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace tools
