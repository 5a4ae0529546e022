/*
 * Finds the current Redis master by putting a question to sentinels over short-lived hiredis
 * connections, and reads the same fact out of failover messages. An address from a reply or a
 * message is accepted only with a port that passes one shared check. Failures come back as nullopt
 * or a null connection, so a caller can simply try the next sentinel.
 */
#include "tools/redis_sentinel.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <sstream>

#include "tools/redis.h"

namespace tools {
namespace {

// The whole text must be the number: from_chars stops at the first other character, so "6379x"
// fails on the end check, as "0" and "70000" fail on the range.
std::optional<int> portOf(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// An unknown master name yields no two-element array, so it ends as nullopt just like a sentinel
// that is down, and the search goes on.
std::optional<HostPort> askOne(const HostPort& sentinel, const RedisSentinels& sentinels,
                               std::chrono::milliseconds timeout) {
  redisContext* ctx = ConnectSentinel(sentinel, sentinels.password, timeout);
  if (ctx == nullptr) return std::nullopt;
  const char* argv[] = {"SENTINEL", "get-master-addr-by-name", sentinels.master.c_str()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx, 3, argv, nullptr));
  std::optional<HostPort> found;
  if (reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
      reply->element[0]->type == REDIS_REPLY_STRING && reply->element[1]->type == REDIS_REPLY_STRING) {
    if (auto port = portOf({reply->element[1]->str, reply->element[1]->len})) {
      found = HostPort{std::string(reply->element[0]->str, reply->element[0]->len), *port};
    }
  }
  if (reply) freeReplyObject(reply);
  redisFree(ctx);
  return found;
}

}  // namespace

std::string RedisSentinels::Shown() const {
  std::string out = master + " via ";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    out += nodes[i].Shown();
  }
  return out;
}

std::optional<HostPort> ParseHostPort(std::string_view text, int default_port, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<HostPort> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  HostPort out{std::string(text), default_port};
  // Without a colon the default port stays; "cache1:" fails because the text after the colon is
  // empty.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    auto port = portOf(text.substr(colon + 1));
    if (!port) return fail(std::string(text) + ": the port is not a number from 1 to 65535");
    out = {std::string(text.substr(0, colon)), *port};
  }
  if (out.host.empty()) return fail(std::string(text) + ": no host");
  return out;
}

// The caller owns the returned context and must free it; after a failed AUTH it is freed here.
redisContext* ConnectSentinel(const HostPort& sentinel, const std::string& password, std::chrono::milliseconds timeout) {
  redisContext* ctx = OpenRedisConnection(sentinel.host, sentinel.port, timeout);
  if (ctx == nullptr || password.empty()) return ctx;
  const char* argv[] = {"AUTH", password.c_str()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx, 2, argv, nullptr));
  const bool ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
  if (reply) freeReplyObject(reply);
  if (!ok) {
    redisFree(ctx);
    return nullptr;
  }
  return ctx;
}

// Wraps around the list: with three nodes and `first` 2 the order is 2, 0, 1. An empty list skips
// the loop, so the modulo by zero is never reached.
std::optional<MasterAnswer> AskSentinels(const RedisSentinels& sentinels, std::size_t first,
                                         std::chrono::milliseconds timeout) {
  const std::size_t n = sentinels.nodes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (first + i) % n;
    if (auto master = askOne(sentinels.nodes[at], sentinels, timeout)) return MasterAnswer{*master, at};
  }
  return std::nullopt;
}

std::optional<HostPort> SwitchedMaster(std::string_view message, std::string_view master) {
  std::istringstream in{std::string(message)};
  std::string name, old_host, old_port, host, port;
  if (!(in >> name >> old_host >> old_port >> host >> port) || name != master) return std::nullopt;
  auto number = portOf(port);
  if (!number) return std::nullopt;
  return HostPort{host, *number};
}

}  // namespace tools
