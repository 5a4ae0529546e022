// A thread that listens on Redis channels and hands every message, in the
// order Redis delivered it, to one handler. When the connection breaks it
// tells the client, reconnects with a growing pause and subscribes again;
// messages published meanwhile are lost, as pub/sub has no memory.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/redis.h"

namespace tools {

class RedisSubscriber {
 public:
  using Handler = std::function<void(const std::string& channel, const std::string& message)>;

  // `subscribed` runs after every successful subscription, the first included.
  RedisSubscriber(Redis& redis, std::vector<std::string> channels, Handler handler,
                  std::function<void()> subscribed = {});
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  void Start();

 private:
  void loop();

  Redis& redis_;
  const std::vector<std::string> channels_;
  Handler handler_;
  std::function<void()> subscribed_;
  std::atomic<bool> stopping_{false};
  std::mutex ctx_mu_;  // guards ctx_, so that the end can wake the blocking read
  redisContext* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace tools
