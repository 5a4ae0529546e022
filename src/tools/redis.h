// A small synchronous Redis client over hiredis, shared by the parts of the
// server that several nodes keep in Redis (presence, pushes, the limiter, the
// idle-agent turn, captchas).
//
// Calls block the calling thread for one round trip: never call them on an
// I/O thread of the engine. No lock is held while a call waits. When Redis
// cannot be reached the client says so once in the plain log, answers every
// call with "nothing" at once, and reconnects in the background with a
// growing pause; the callers fall back to what this node knows on its own.
//
// With sentinels the client asks them for the master, and asks again when the
// master is lost, answers READONLY (it became a replica) or the sentinels
// announce a new one; a connection is only used once the instance says it is
// the master.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/redis_sentinel.h"

struct redisContext;

namespace tools {

struct RedisReply {
  enum class Kind { Nil, Integer, String, Status, Array, Error };
  Kind kind = Kind::Nil;
  long long integer = 0;
  std::string str;  // String, Status and Error
  std::vector<RedisReply> elements;

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsError() const { return kind == Kind::Error; }
};

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;
  std::string password;
  int db = 0;
  // host:port, never the password: the form that goes into logs.
  std::string Shown() const;
};

// redis://[[user]:password@]host[:port][/db]; nullopt (with `error`) when the
// text is not such an address. The host may be left out where the sentinels
// name it (`need_host` false).
std::optional<RedisAddress> ParseRedisUrl(std::string_view url, std::string* error = nullptr, bool need_host = true);

// A TCP connection with `timeout` for the connect and for each call, kept
// alive; nullptr when it cannot be made.
redisContext* OpenRedisConnection(const std::string& host, int port, std::chrono::milliseconds timeout);

class RedisSubscriber;

// A Lua script run by its SHA-1 digest; loaded on first use or after Redis
// forgot it (a restart).
class RedisScript {
 public:
  explicit RedisScript(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Sha() const { return sha_; }

 private:
  std::string source_;
  std::string sha_;
};

class Redis {
 public:
  using Command = std::vector<std::string>;

  struct Options {
    std::chrono::milliseconds timeout{1000};       // connect and each call
    std::chrono::milliseconds first_pause{100};    // first wait before reconnecting
    std::chrono::milliseconds longest_pause{5000}; // the pause doubles up to this
  };

  // With `sentinels`, the master is the one they name; `address` then gives
  // only the user, password and database number.
  Redis(RedisAddress address, Options options, std::optional<RedisSentinels> sentinels = std::nullopt);
  explicit Redis(RedisAddress address) : Redis(std::move(address), Options{}) {}
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Connects once; false when Redis does not answer now (the client then
  // retries in the background).
  bool Start();

  // One command. nullopt when Redis is unreachable; an error reply of Redis
  // (a wrong type, a script error) comes back as a reply of kind Error.
  std::optional<RedisReply> Run(const Command& command);
  // Several commands in one round trip, replies in order.
  std::optional<std::vector<RedisReply>> Pipeline(const std::vector<Command>& commands);
  std::optional<RedisReply> Eval(const RedisScript& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args);

  bool Up() const { return up_.load(); }
  // The master's address as last known.
  RedisAddress Address() const;
  // What logs name: host:port, with the master's name under Sentinel.
  std::string Shown() const;

  // Runs on the reconnecting thread each time Redis is reachable again after
  // it was lost (not after the first connect).
  void OnBack(std::function<void()> handler);
  // Tells the client that Redis was lost (the subscriber's read failed).
  void ReportLost(const std::string& why);
  // Runs when the sentinels named another master, on the thread that heard
  // it; connections of one's own to the old master should be dropped.
  void OnMoved(std::function<void()> handler);

  // A new connection of its own (for a subscriber); nullptr on failure.
  // `read_timeout` zero means reads wait for ever.
  redisContext* Connect(std::chrono::milliseconds read_timeout) const;

 private:
  struct Pooled;
  std::unique_ptr<Pooled> take();
  void give(std::unique_ptr<Pooled> conn);
  void lost(const std::string& why);
  void reconnectLoop();
  void wake();
  // Asks the sentinels (when there are any) and takes the master they name;
  // false when none of them answered.
  bool findMaster();
  std::optional<HostPort> askSentinels();
  // Takes `master`; true (and the moved handlers run) when it is another one.
  bool setMaster(const HostPort& master);
  // Moves to `master` when it is another one than the current.
  void follow(const HostPort& master);
  void startWatching();

  const Options options_;
  const std::optional<RedisSentinels> sentinels_;
  mutable std::mutex address_mu_;  // guards address_ and sentinel_; never held across a call
  RedisAddress address_;
  std::size_t sentinel_ = 0;  // the sentinel asked first: the last one that answered
  std::atomic<bool> up_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> moved_{false};  // cuts the reconnecting thread's pause short

  std::mutex pool_mu_;  // guards idle_ and generation_; never held across a call
  std::vector<std::unique_ptr<Pooled>> idle_;
  std::uint64_t generation_ = 0;

  std::mutex state_mu_;  // guards the handlers and the reconnect thread's start
  std::vector<std::function<void()>> on_back_;
  std::vector<std::function<void()>> on_moved_;
  bool reconnecting_ = false;
  std::thread reconnect_thread_;
  std::mutex wake_mu_;  // the reconnecting thread sleeps on wake_cv_
  std::condition_variable wake_cv_;
  std::unique_ptr<RedisSubscriber> watch_;  // +switch-master of the sentinels
};

// Reads a reply's elements as texts (nil as ""); used for HGETALL-like answers.
std::vector<std::string> ReplyTexts(const RedisReply& reply);

}  // namespace tools
