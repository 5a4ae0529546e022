#include "tools/redis_subscriber.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <chrono>

#include "tools/plainlog.h"

namespace tools {

RedisSubscriber::RedisSubscriber(Redis& redis, std::vector<std::string> channels, Handler handler,
                                 std::function<void()> subscribed)
    : redis_(redis), channels_(std::move(channels)), handler_(std::move(handler)), subscribed_(std::move(subscribed)) {}

RedisSubscriber::~RedisSubscriber() {
  stopping_ = true;
  // Wakes the blocking read; the thread frees the context itself.
  {
    std::lock_guard lock(ctx_mu_);
    if (ctx_) ::shutdown(ctx_->fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

void RedisSubscriber::Start() {
  thread_ = std::thread([this] { loop(); });
}

void RedisSubscriber::loop() {
  using namespace std::chrono_literals;
  auto pause = 100ms;
  const auto longest = 5000ms;
  bool had_connection = false;
  while (!stopping_) {
    redisContext* ctx = redis_.Connect(0ms);
    if (ctx == nullptr) {
      // Sleep in short steps so that the end is not held up.
      for (auto slept = 0ms; slept < pause && !stopping_; slept += 50ms) std::this_thread::sleep_for(50ms);
      pause = std::min(pause * 2, longest);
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
      continue;
    }
    {
      std::lock_guard lock(ctx_mu_);
      ctx_ = ctx;
    }
    pause = 100ms;
    if (had_connection) LogPrintln("redis: listening for pushes of the other nodes again");
    had_connection = true;
    if (subscribed_) subscribed_();
    while (!stopping_) {
      raw = nullptr;
      if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) break;
      auto* r = static_cast<redisReply*>(raw);
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[2]->type == REDIS_REPLY_STRING) {
        std::string channel(r->element[1]->str, r->element[1]->len);
        std::string message(r->element[2]->str, r->element[2]->len);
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
    {
      std::lock_guard lock(ctx_mu_);
      ctx_ = nullptr;
    }
    std::string why = ctx->errstr[0] != '\0' ? ctx->errstr : "connection closed";
    redisFree(ctx);
    if (!stopping_) redis_.ReportLost(why);
  }
}

}  // namespace tools
