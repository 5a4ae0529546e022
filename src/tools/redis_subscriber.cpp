/*
 * Runs one thread that connects, subscribes and then blocks in reads, passing messages to the
 * handler until the connection ends, and starts over. Other threads reach it only through the
 * shared link: they set a flag under its mutex, shut the socket down and wake the pause. The link
 * outlives the subscriber when a move handler is just using it, which is why that handler holds it
 * weakly.
 */
#include "tools/redis_subscriber.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <chrono>

#include "tools/plainlog.h"
#include "web/thread_name.h"

namespace tools {

RedisSubscriber::RedisSubscriber(Redis& redis, std::vector<std::string> channels, Handler handler,
                                 std::function<void()> subscribed)
    : RedisSubscriber(Source{.connect = [&redis] { return redis.Connect(std::chrono::milliseconds(0)); },
                             .lost = [&redis](const std::string& why) { redis.ReportLost(why); },
                             .what = "pushes of the other nodes"},
                      std::move(channels), std::move(handler), std::move(subscribed)) {
  redis.OnMoved([link = std::weak_ptr<Link>(link_)] {
    if (auto l = link.lock()) l->Break(true);
  });
}

RedisSubscriber::RedisSubscriber(Source source, std::vector<std::string> channels, Handler handler,
                                 std::function<void()> subscribed)
    : source_(std::move(source)),
      channels_(std::move(channels)),
      handler_(std::move(handler)),
      subscribed_(std::move(subscribed)) {}

// The flag is set before the break, so the thread finds it whichever wait it leaves; the join then
// keeps the members alive until the loop has ended.
RedisSubscriber::~RedisSubscriber() {
  {
    std::lock_guard lock(link_->mu);
    link_->stopping = true;
  }
  link_->Break(false);
  if (thread_.joinable()) thread_.join();
}

void RedisSubscriber::Link::Break(bool move) {
  {
    std::lock_guard lock(mu);
    if (move) moved = true;
    // Shutdown wakes the blocked read but leaves the descriptor open. The thread clears `ctx`
    // under this mutex before freeing it, so a pointer seen here is still valid.
    if (ctx) ::shutdown(ctx->fd, SHUT_RDWR);
  }
  cv.notify_all();
}

void RedisSubscriber::Start() {
  thread_ = std::thread([this] {
    web::NameThisThread("redis-sub");
    loop();
  });
}

void RedisSubscriber::loop() {
  using namespace std::chrono_literals;
  auto pause = 100ms;
  const auto longest = 5000ms;
  bool had_connection = false;
  Link& link = *link_;
  auto stopping = [&] {
    std::lock_guard lock(link.mu);
    return link.stopping;
  };
  // A move of the master ends the pause: the new one is worth a try at once.
  auto wait = [&] {
    std::unique_lock lock(link.mu);
    // Failed tries wait 100, 200, 400 ms and so on; after 3200 the doubling to 6400 is cut to
    // 5000. The predicate also catches a flag set before the wait began.
    const bool woken = link.cv.wait_for(lock, pause, [&] { return link.stopping || link.moved; });
    pause = woken ? 100ms : std::min(pause * 2, longest);
  };
  while (!stopping()) {
    {
      std::lock_guard lock(link.mu);
      // Cleared before connecting, so that a move heard during the connect stays set and is
      // noticed below.
      link.moved = false;
    }
    redisContext* ctx = source_.connect();
    if (ctx == nullptr) {
      wait();
      continue;
    }
    std::vector<const char*> argv{"SUBSCRIBE"};
    for (const std::string& c : channels_) argv.push_back(c.c_str());
    void* raw = redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), nullptr);
    bool ok = raw != nullptr;
    if (raw) freeReplyObject(raw);
    // The first reply confirms the first channel; read the others' confirmations.
    for (std::size_t i = 1; ok && i < channels_.size(); ++i) {
      ok = redisGetReply(ctx, &raw) == REDIS_OK && raw != nullptr;
      if (raw) freeReplyObject(raw);
    }
    if (!ok) {
      redisFree(ctx);
      wait();
      continue;
    }
    redisSetTimeout(ctx, timeval{0, 0});  // a quiet channel is no failure
    bool moved_meanwhile;
    {
      std::lock_guard lock(link.mu);
      link.ctx = ctx;
      // Until `ctx` is published, a break has no socket to shut down. Reading the flags under the
      // same lock catches one that came earlier; a later one finds the socket.
      moved_meanwhile = link.moved || link.stopping;
    }
    pause = 100ms;
    if (had_connection) LogPrintf("redis: listening for {} again", source_.what);
    had_connection = true;
    if (subscribed_) subscribed_();
    while (!moved_meanwhile) {
      raw = nullptr;
      if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) break;
      auto* r = static_cast<redisReply*>(raw);
      // A message has three parts: kind, channel and text. Subscription confirmations carry a
      // number in third place and are skipped.
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[2]->type == REDIS_REPLY_STRING) {
        std::string channel(r->element[1]->str, r->element[1]->len);
        std::string message(r->element[2]->str, r->element[2]->len);
        // Both texts are copied by now, so the reply can go before the handler runs and does not
        // leak if it throws.
        freeReplyObject(raw);
        try {
          handler_(channel, message);
        } catch (const std::exception& e) {
          LogPrintf("redis: a push from another node failed: {}", e.what());
        }
        continue;
      }
      freeReplyObject(raw);
    }
    bool dropped;  // on purpose: the end, or a move to another master
    {
      std::lock_guard lock(link.mu);
      link.ctx = nullptr;
      dropped = link.moved || link.stopping;
    }
    // The error text lives inside the context, so it is copied before the free.
    std::string why = ctx->errstr[0] != '\0' ? ctx->errstr : "connection closed";
    redisFree(ctx);
    if (!dropped && source_.lost) source_.lost(why);
  }
}

}  // namespace tools
