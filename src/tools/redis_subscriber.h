// A thread that listens on Redis channels and hands every message, in the
// order Redis delivered it, to one handler. When the connection breaks it
// tells the client, reconnects with a growing pause and subscribes again;
// messages published meanwhile are lost, as pub/sub has no memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/redis.h"

namespace tools {

class RedisSubscriber {
 public:
  using Handler = std::function<void(const std::string& channel, const std::string& message)>;

  // Where the connections come from, for a subscriber to something else than
  // a client's Redis (the sentinels).
  struct Source {
    std::function<redisContext*()> connect;         // nullptr on failure
    std::function<void(const std::string&)> lost;   // an established connection broke
    std::string what;                               // what is listened for, in log lines
  };

  // `subscribed` runs after every successful subscription, the first included.
  // Follows the client's master when the sentinels name another.
  RedisSubscriber(Redis& redis, std::vector<std::string> channels, Handler handler,
                  std::function<void()> subscribed = {});
  RedisSubscriber(Source source, std::vector<std::string> channels, Handler handler,
                  std::function<void()> subscribed = {});
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  void Start();

 private:
  // What the thread shares with the end and with a move of the master, which
  // may be heard after this subscriber is gone.
  struct Link {
    std::mutex mu;  // guards ctx, moved and the pause's wait
    std::condition_variable cv;
    redisContext* ctx = nullptr;
    bool moved = false;
    bool stopping = false;
    // Breaks the blocking read or the pause; the thread frees the context itself.
    void Break(bool move);
  };
  void loop();

  Source source_;
  const std::vector<std::string> channels_;
  Handler handler_;
  std::function<void()> subscribed_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::thread thread_;
};

}  // namespace tools
