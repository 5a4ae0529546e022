// Finding the Redis master through Sentinel. The sentinels of a deployment
// are asked in turn which instance is the master of a name; they announce a
// failover on their channel +switch-master.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace tools {

struct HostPort {
  std::string host;
  int port = 0;
  std::string Shown() const { return host + ":" + std::to_string(port); }
  bool operator==(const HostPort&) const = default;
};

struct RedisSentinels {
  std::vector<HostPort> nodes;
  std::string master = "mymaster";  // the name the sentinels monitor
  std::string password;             // the sentinels' own, if they ask for one
  // "mymaster via h:p,h:p": the form that goes into logs.
  std::string Shown() const;
};

inline constexpr int kSentinelPort = 26379;

// host:port, or host alone for `default_port`; nullopt (with `error`) otherwise.
std::optional<HostPort> ParseHostPort(std::string_view text, int default_port, std::string* error = nullptr);

struct MasterAnswer {
  HostPort master;
  std::size_t sentinel = 0;  // index of the sentinel that answered
};

// A connection to one sentinel, logged in; nullptr when it does not answer
// within `timeout` or refuses the password.
redisContext* ConnectSentinel(const HostPort& sentinel, const std::string& password, std::chrono::milliseconds timeout);

// Asks the sentinels one after the other, from `first` on, and gives the
// first answer; nullopt when none of them names a master of that name.
std::optional<MasterAnswer> AskSentinels(const RedisSentinels& sentinels, std::size_t first,
                                         std::chrono::milliseconds timeout);

// The new master named by a +switch-master message
// ("<name> <old-ip> <old-port> <new-ip> <new-port>"), if it is about `master`.
std::optional<HostPort> SwitchedMaster(std::string_view message, std::string_view master);

}  // namespace tools
