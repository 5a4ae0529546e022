/*
 * Works out which client address a request counts under. Set turns the configured entries into
 * networks, ParseIpAddress brings addresses to one 16-byte form, and Contains compares in that
 * form. ClientIp asks Contains first about the peer, then about the forwarded addresses. Set
 * refills networks_ without a lock, so it must not run while another thread calls Contains or
 * ClientIp.
 */
#include "web/trusted_proxies.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cstring>

#include "web/url.h"

namespace web {

namespace {

// Compares the first `prefix` bits, the highest bit of each byte first. Bits of `base` after the
// prefix do not count, and prefix 0 matches every address.
bool InNetwork(const IpBytes& ip, const IpBytes& base, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((ip[byte] >> shift) & 1) != ((base[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

std::optional<IpBytes> ParseIpAddress(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpBytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> TrustedProxies::Set(const std::vector<std::string>& entries) {
  std::vector<std::string> invalid;
  networks_.clear();
  for (const std::string& raw : entries) {
    std::string_view entry = TrimBlanks(raw);
    if (entry.empty()) continue;
    std::size_t slash = entry.find('/');
    auto ip = ParseIpAddress(entry.substr(0, slash));
    if (!ip) {
      invalid.emplace_back(entry);
      continue;
    }
    bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    int prefix = 128;
    if (slash != std::string_view::npos) {
      std::string bits(entry.substr(slash + 1));
      char* end = nullptr;
      long n = std::strtol(bits.c_str(), &end, 10);
      if (bits.empty() || *end != '\0' || n < 0 || n > (v4 ? 32 : 128)) {
        invalid.emplace_back(entry);
        continue;
      }
      prefix = static_cast<int>(v4 ? n + 96 : n);
    }
    networks_.push_back({*ip, prefix});
  }
  return invalid;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (networks_.empty()) return false;
  auto ip = ParseIpAddress(address);
  if (!ip) return false;
  for (const Network& n : networks_) {
    if (InNetwork(*ip, n.base, n.prefix)) return true;
  }
  return false;
}

// X-Forwarded-For may come in several header lines, which form one list in
// their order. A list with an entry that is no address is not believed at all
// (nor is X-Real-IP then): the client is the proxy itself.
std::string TrustedProxies::ClientIp(const Request& req) const {
  // An unlisted peer could write anything in these headers, so they are not read.
  if (!Contains(req.remote_ip)) return req.remote_ip;
  std::vector<std::string_view> items;
  bool forwarded = false;
  for (const auto& [name, value] : req.headers.All()) {
    if (name.size() != 15 || ::strncasecmp(name.c_str(), "X-Forwarded-For", 15) != 0) continue;
    forwarded = true;
    std::string_view rest = value;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (!ParseIpAddress(item)) return req.remote_ip;
      items.push_back(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (!forwarded) {
    std::string real = req.headers.Get("X-Real-IP");
    auto ip = ParseIpAddress(real);
    return ip ? std::string(TrimBlanks(real)) : req.remote_ip;
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!Contains(*it)) return std::string(*it);
  }
  // Every hop is listed, so the farthest one counts. The list has an entry here, since even an
  // empty header value returned above.
  return std::string(items.front());
}

}  // namespace web
