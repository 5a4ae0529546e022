// The client address of a request: the peer address, or, when the peer is a
// trusted proxy, the nearest untrusted address of its forwarding headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6).
using IpBytes = std::array<std::uint8_t, 16>;
std::optional<IpBytes> ParseIpAddress(std::string_view text);

class TrustedProxies {
 public:
  // Entries are addresses or CIDR networks; invalid entries are returned.
  std::vector<std::string> Set(const std::vector<std::string>& entries);
  bool Contains(std::string_view address) const;
  std::string ClientIp(const Request& req) const;

 private:
  struct Network {
    IpBytes base;
    int prefix;  // in bits of the 16-byte form
  };
  std::vector<Network> networks_;
};

}  // namespace web
