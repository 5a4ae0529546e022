#include "tools/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>

#include "tools/hash.h"
#include "tools/plainlog.h"

namespace tools {
namespace {

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = r->type == REDIS_REPLY_STRING   ? RedisReply::Kind::String
                 : r->type == REDIS_REPLY_STATUS ? RedisReply::Kind::Status
                                                 : RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Sends the command without waiting for its reply.
bool append(redisContext* ctx, const Redis::Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(command.size());
  lens.reserve(command.size());
  for (const std::string& part : command) {
    argv.push_back(part.data());
    lens.push_back(part.size());
  }
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

std::optional<RedisReply> readOne(redisContext* ctx) {
  void* raw = nullptr;
  if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) return std::nullopt;
  RedisReply reply = copyReply(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

std::string contextError(const redisContext* ctx) {
  if (ctx == nullptr) return "cannot allocate a connection";
  return ctx->errstr[0] != '\0' ? std::string(ctx->errstr) : "connection error";
}

}  // namespace

std::string RedisAddress::Shown() const { return host + ":" + std::to_string(port); }

std::optional<RedisAddress> ParseRedisUrl(std::string_view url, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<RedisAddress> {
    if (error) *error = why;
    return std::nullopt;
  };
  constexpr std::string_view scheme = "redis://";
  if (!url.starts_with(scheme)) return fail("the address must start with redis://");
  url.remove_prefix(scheme.size());
  RedisAddress a;
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    std::string_view db = url.substr(slash + 1);
    url = url.substr(0, slash);
    if (!db.empty()) {
      auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), a.db);
      if (ec != std::errc() || end != db.data() + db.size() || a.db < 0) return fail("the database number is not a number");
    }
  }
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = url.substr(0, at);
    url = url.substr(at + 1);
    auto colon = credentials.find(':');
    if (colon == std::string_view::npos) {
      a.password = credentials;
    } else {
      a.user = credentials.substr(0, colon);
      a.password = credentials.substr(colon + 1);
    }
  }
  std::string_view host = url;
  if (auto colon = url.rfind(':'); colon != std::string_view::npos && url.find(']') == std::string_view::npos) {
    host = url.substr(0, colon);
    std::string_view port = url.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || end != port.data() + port.size() || a.port <= 0 || a.port > 65535) {
      return fail("the port is not a number from 1 to 65535");
    }
  }
  if (host.empty()) return fail("the address has no host");
  a.host = host;
  return a;
}

RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha_(Sha1Hex(source_)) {}

struct Redis::Pooled {
  redisContext* ctx = nullptr;
  std::uint64_t generation = 0;
  ~Pooled() {
    if (ctx) redisFree(ctx);
  }
};


Redis::Redis(RedisAddress address, Options options) : address_(std::move(address)), options_(options) {}

Redis::~Redis() {
  stopping_ = true;
  wake();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
}

redisContext* Redis::Connect(std::chrono::milliseconds read_timeout) const {
  redisContext* ctx = redisConnectWithTimeout(address_.host.c_str(), address_.port, toTimeval(options_.timeout));
  if (ctx == nullptr || ctx->err) {
    if (ctx) redisFree(ctx);
    return nullptr;
  }
  if (read_timeout.count() > 0) redisSetTimeout(ctx, toTimeval(read_timeout));
  redisEnableKeepAlive(ctx);
  std::vector<Command> setup;
  if (!address_.password.empty()) {
    setup.push_back(address_.user.empty() ? Command{"AUTH", address_.password}
                                          : Command{"AUTH", address_.user, address_.password});
  }
  if (address_.db != 0) setup.push_back({"SELECT", std::to_string(address_.db)});
  setup.push_back({"PING"});
  for (const Command& c : setup) {
    if (!append(ctx, c)) {
      redisFree(ctx);
      return nullptr;
    }
  }
  for (std::size_t i = 0; i < setup.size(); ++i) {
    auto reply = readOne(ctx);
    if (!reply || reply->IsError()) {
      // The reply text of a refused AUTH names no secret; keep it short anyway.
      redisFree(ctx);
      return nullptr;
    }
  }
  if (read_timeout.count() == 0) redisSetTimeout(ctx, timeval{0, 0});
  return ctx;
}

bool Redis::Start() {
  auto conn = std::make_unique<Pooled>();
  conn->ctx = Connect(options_.timeout);
  const bool ok = conn->ctx != nullptr;
  if (ok) {
    up_ = true;
    give(std::move(conn));
    LogPrintf("redis: connected to {}", address_.Shown());
  } else {
    LogPrintf("redis: cannot reach {}; serving this node's connections only, retrying", address_.Shown());
  }
  std::lock_guard lock(state_mu_);
  if (!reconnect_thread_.joinable()) reconnect_thread_ = std::thread([this] { reconnectLoop(); });
  return ok;
}

void Redis::wake() {
  {
    std::lock_guard lock(wake_mu_);
  }
  wake_cv_.notify_all();
}

void Redis::OnBack(std::function<void()> handler) {
  std::lock_guard lock(state_mu_);
  on_back_.push_back(std::move(handler));
}

void Redis::ReportLost(const std::string& why) { lost(why); }

void Redis::lost(const std::string& why) {
  {
    std::lock_guard lock(pool_mu_);
    ++generation_;
    idle_.clear();
  }
  if (up_.exchange(false)) {
    LogPrintf("redis: lost {} ({}); serving this node's connections only, reconnecting", address_.Shown(), why);
  }
  wake();
}

void Redis::reconnectLoop() {
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait(lock, [this] { return stopping_.load() || !up_.load(); });
    }
    if (stopping_) return;
    auto pause = options_.first_pause;
    while (!stopping_ && !up_) {
      {
        std::unique_lock lock(wake_mu_);
        wake_cv_.wait_for(lock, pause, [this] { return stopping_.load(); });
      }
      if (stopping_) return;
      auto conn = std::make_unique<Pooled>();
      conn->ctx = Connect(options_.timeout);
      if (!conn->ctx) {
        pause = std::min(pause * 2, options_.longest_pause);
        continue;
      }
      {
        std::lock_guard lock(pool_mu_);
        conn->generation = generation_;
      }
      give(std::move(conn));
      up_ = true;
      LogPrintf("redis: {} is back; resynchronising this node's presence", address_.Shown());
      std::vector<std::function<void()>> handlers;
      {
        std::lock_guard lock(state_mu_);
        handlers = on_back_;
      }
      for (auto& h : handlers) h();
    }
  }
}

std::unique_ptr<Redis::Pooled> Redis::take() {
  std::uint64_t generation;
  {
    std::lock_guard lock(pool_mu_);
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->generation == generation_) return conn;
    }
    generation = generation_;
  }
  auto conn = std::make_unique<Pooled>();
  conn->ctx = Connect(options_.timeout);
  conn->generation = generation;
  if (!conn->ctx) return nullptr;
  return conn;
}

void Redis::give(std::unique_ptr<Pooled> conn) {
  constexpr std::size_t kMaxIdle = 16;
  std::lock_guard lock(pool_mu_);
  if (conn->generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

std::optional<std::vector<RedisReply>> Redis::Pipeline(const std::vector<Command>& commands) {
  if (!up_) return std::nullopt;
  auto conn = take();
  if (!conn) {
    lost("cannot connect");
    return std::nullopt;
  }
  for (const Command& c : commands) {
    if (!append(conn->ctx, c)) {
      lost(contextError(conn->ctx));
      return std::nullopt;
    }
  }
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto reply = readOne(conn->ctx);
    if (!reply) {
      lost(contextError(conn->ctx));
      return std::nullopt;
    }
    replies.push_back(std::move(*reply));
  }
  give(std::move(conn));
  return replies;
}

std::optional<RedisReply> Redis::Run(const Command& command) {
  auto replies = Pipeline({command});
  if (!replies) return std::nullopt;
  return std::move(replies->front());
}

std::optional<RedisReply> Redis::Eval(const RedisScript& script, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args) {
  Command command{"EVALSHA", script.Sha(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto reply = Run(command);
  if (reply && reply->IsError() && reply->str.starts_with("NOSCRIPT")) {
    command[0] = "EVAL";
    command[1] = script.Source();
    reply = Run(command);
  }
  return reply;
}

std::vector<std::string> ReplyTexts(const RedisReply& reply) {
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const RedisReply& e : reply.elements) {
    out.push_back(e.kind == RedisReply::Kind::Integer ? std::to_string(e.integer) : e.str);
  }
  return out;
}

}  // namespace tools
