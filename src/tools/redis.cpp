/*
 * Runs Redis commands over a pool of connections to one server, or to the master that sentinels
 * name. Pipeline takes a connection, sends, reads the replies and gives it back. A broken
 * connection goes through lost, which empties the pool, clears up_ and wakes the reconnect thread;
 * until that thread succeeds, calls fail at once instead of waiting. Start makes the first attempt
 * and launches the threads. Separate mutexes guard address, pool, handlers and wake-ups, and
 * handlers are copied out and run with none of them held.
 */
#include "tools/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>

#include "tools/hash.h"
#include "tools/plainlog.h"
#include "tools/redis_subscriber.h"
#include "web/thread_name.h"

namespace tools {
namespace {

// 2500 ms becomes 2 s and 500000 µs; the microseconds have to stay below one million.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies nested arrays too, so the hiredis reply can be freed right after. Types not listed, nil
// among them, leave the default RedisReply.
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
      // Copied by length, because values may contain zero bytes.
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
  // hiredis formats the command into its own output buffer, so the pointers need not outlive this
  // call. The first redisGetReply writes the buffer out.
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

// Nothing means the connection failed. An error answered by the server is a normal reply here,
// with IsError() true.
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

// ROLE answers an array that starts with the role's name.
bool isMaster(const RedisReply& role) {
  return role.kind == RedisReply::Kind::Array && !role.elements.empty() && role.elements[0].str == "master";
}

}  // namespace

std::string RedisAddress::Shown() const { return host + ":" + std::to_string(port); }

// The caller owns the result and frees it with redisFree. A context that failed to connect is
// freed here.
redisContext* OpenRedisConnection(const std::string& host, int port, std::chrono::milliseconds timeout) {
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, toTimeval(timeout));
  if (ctx == nullptr || ctx->err) {
    if (ctx) redisFree(ctx);
    return nullptr;
  }
  // The connect timeout does not cover later reads and writes, so it is set again for them.
  redisSetTimeout(ctx, toTimeval(timeout));
  redisEnableKeepAlive(ctx);
  return ctx;
}

std::optional<RedisAddress> ParseRedisUrl(std::string_view url, std::string* error, bool need_host) {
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
      // from_chars stops at the first character that is no digit, so the end check is what refuses
      // "2x".
      if (ec != std::errc() || end != db.data() + db.size() || a.db < 0) return fail("the database number is not a number");
    }
  }
  // The last "@" separates the host, so a password may contain one.
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = url.substr(0, at);
    url = url.substr(at + 1);
    auto colon = credentials.find(':');
    // Without a colon the whole part is the password and the user stays unset.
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
  if (host.empty() && need_host) return fail("the address has no host");
  a.host = host;
  return a;
}

// sha_ is computed from source_, so source_ has to be declared before it. EVALSHA names a script
// by this SHA-1 in hex.
RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha_(Sha1Hex(source_)) {}

struct Redis::Pooled {
  redisContext* ctx = nullptr;
  // The pool's generation_ when the connection was begun; take and give discard a connection whose
  // number is outdated.
  std::uint64_t generation = 0;
  ~Pooled() {
    if (ctx) redisFree(ctx);
  }
};


Redis::Redis(RedisAddress address, Options options, std::optional<RedisSentinels> sentinels)
    : options_(options), sentinels_(std::move(sentinels)), address_(std::move(address)) {
  // The empty host also makes setMaster treat the first named master as a change.
  if (sentinels_) address_.host.clear();  // unknown until a sentinel names it
}

Redis::~Redis() {
  // The watcher goes first because its callbacks use this object. stopping_ must be set before
  // wake, or the thread could go back to sleep and the join would hang.
  watch_.reset();
  stopping_ = true;
  wake();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
}

RedisAddress Redis::Address() const {
  // Returns a copy under the lock, since setMaster may change host and port at the same time.
  std::lock_guard lock(address_mu_);
  return address_;
}

std::string Redis::Shown() const {
  const std::string at = Address().Shown();
  return sentinels_ ? "master " + sentinels_->master + " at " + at : at;
}

// Queues AUTH, SELECT and the final check together and reads the replies in the same order, which
// costs one round trip. AUTH comes first because a server that needs it refuses the others before
// it. The caller owns the result; a read_timeout of 0 gives a connection whose reads wait without
// limit.
redisContext* Redis::Connect(std::chrono::milliseconds read_timeout) const {
  const RedisAddress address = Address();
  redisContext* ctx = OpenRedisConnection(address.host, address.port, options_.timeout);
  if (ctx == nullptr) return nullptr;
  if (read_timeout.count() > 0) redisSetTimeout(ctx, toTimeval(read_timeout));
  std::vector<Command> setup;
  if (!address.password.empty()) {
    setup.push_back(address.user.empty() ? Command{"AUTH", address.password}
                                         : Command{"AUTH", address.user, address.password});
  }
  if (address.db != 0) setup.push_back({"SELECT", std::to_string(address.db)});
  // What the sentinels named may have been demoted since they said so.
  setup.push_back(sentinels_ ? Command{"ROLE"} : Command{"PING"});
  for (const Command& c : setup) {
    if (!append(ctx, c)) {
      redisFree(ctx);
      return nullptr;
    }
  }
  for (std::size_t i = 0; i < setup.size(); ++i) {
    auto reply = readOne(ctx);
    // The last reply answers ROLE when there are sentinels, and an instance that is no longer
    // master is refused.
    if (!reply || reply->IsError() || (sentinels_ && i + 1 == setup.size() && !isMaster(*reply))) {
      // The reply text of a refused AUTH names no secret; keep it short anyway.
      redisFree(ctx);
      return nullptr;
    }
  }
  // Lifted only after the set-up, so that a silent server cannot block the handshake forever.
  if (read_timeout.count() == 0) redisSetTimeout(ctx, timeval{0, 0});
  return ctx;
}

// False is not final: the reconnect thread starts either way and keeps trying.
bool Redis::Start() {
  auto conn = std::make_unique<Pooled>();
  const bool found = findMaster();
  if (found) conn->ctx = Connect(options_.timeout);
  const bool ok = conn->ctx != nullptr;
  if (ok) {
    up_ = true;
    give(std::move(conn));
    LogPrintf("redis: connected to {}", Shown());
  } else if (!found) {
    // findMaster fails only when there are sentinels, so sentinels_ has a value here.
    LogPrintf("redis: no sentinel of {} names the master; serving this node's connections only, retrying",
              sentinels_->Shown());
  } else {
    LogPrintf("redis: cannot reach {}; serving this node's connections only, retrying", Shown());
  }
  std::lock_guard lock(state_mu_);
  // The joinable check keeps a second Start from replacing a running thread, which would end the
  // process.
  if (!reconnect_thread_.joinable()) reconnect_thread_ = std::thread([this] {
      web::NameThisThread("redis-reconnect");
      reconnectLoop();
    });
  if (sentinels_ && !watch_) startWatching();
  return ok;
}

bool Redis::findMaster() {
  if (!sentinels_) return true;
  auto master = askSentinels();
  if (master) setMaster(*master);
  return master.has_value();
}

std::optional<HostPort> Redis::askSentinels() {
  std::size_t first;
  {
    std::lock_guard lock(address_mu_);
    first = sentinel_;
  }
  // Asked without the lock, so that Address() does not wait for the network. The sentinel that
  // answered is remembered and asked first next time.
  auto answer = AskSentinels(*sentinels_, first, options_.timeout);
  if (!answer) return std::nullopt;
  std::lock_guard lock(address_mu_);
  sentinel_ = answer->sentinel;
  return answer->master;
}

// False when the address is unchanged; then no handler runs.
bool Redis::setMaster(const HostPort& master) {
  std::string from;
  {
    std::lock_guard lock(address_mu_);
    if (address_.host == master.host && address_.port == master.port) return false;
    if (!address_.host.empty()) from = " (was " + address_.Shown() + ")";
    address_.host = master.host;
    address_.port = master.port;
  }
  LogPrintf("redis: the sentinels name {} as master {}{}", master.Shown(), sentinels_->master, from);
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(state_mu_);
    // Copied so that a handler can call OnMoved or OnBack without a deadlock.
    handlers = on_moved_;
  }
  for (auto& h : handlers) h();
  return true;
}

// One sentinel at a time, the next one when it goes away. A failover missed
// while no sentinel was listened to is caught by asking once subscribed.
void Redis::startWatching() {
  // Shared, so that copies of the connect function advance one counter. With three nodes the
  // attempts go 0, 1, 2, 0.
  auto next = std::make_shared<std::size_t>(0);
  RedisSubscriber::Source source{
      .connect = [this, next]() -> redisContext* {
        const HostPort& s = sentinels_->nodes[(*next)++ % sentinels_->nodes.size()];
        return ConnectSentinel(s, sentinels_->password, options_.timeout);
      },
      .lost = {},
      .what = "failovers announced by the sentinels",
  };
  watch_ = std::make_unique<RedisSubscriber>(
      std::move(source), std::vector<std::string>{"+switch-master"},
      [this](const std::string&, const std::string& message) {
        // Sentinels announce switches of every master they watch, hence the comparison with this
        // one's name.
        if (auto master = SwitchedMaster(message, sentinels_->master)) follow(*master);
      },
      [this] {
        if (auto master = askSentinels()) follow(*master);
      });
  watch_->Start();
}

void Redis::follow(const HostPort& master) {
  {
    std::lock_guard lock(address_mu_);
    // A repeated announcement must not throw away a working pool.
    if (address_.host == master.host && address_.port == master.port) return;
  }
  // Called before setMaster so that the log names the old master as lost. moved_ then cuts the
  // reconnect thread's pause short.
  lost("the sentinels moved the master to " + master.Shown());
  setMaster(master);
  moved_ = true;
  wake();
}

void Redis::wake() {
  {
    // The flags change outside this mutex. Locking it once makes sure that a waiter which has just
    // tested them is asleep before the notification, which it would otherwise miss.
    std::lock_guard lock(wake_mu_);
  }
  wake_cv_.notify_all();
}

// Handlers run on the reconnect thread after a reconnection, not after a successful first connect
// in Start.
void Redis::OnBack(std::function<void()> handler) {
  std::lock_guard lock(state_mu_);
  on_back_.push_back(std::move(handler));
}

void Redis::ReportLost(const std::string& why) { lost(why); }

void Redis::OnMoved(std::function<void()> handler) {
  std::lock_guard lock(state_mu_);
  on_moved_.push_back(std::move(handler));
}

void Redis::lost(const std::string& why) {
  {
    std::lock_guard lock(pool_mu_);
    // Connections in use by other threads cannot be closed here; the new number makes give drop
    // them later.
    ++generation_;
    idle_.clear();
  }
  // When several threads fail together, only the one that turns up_ off logs the loss.
  if (up_.exchange(false)) {
    LogPrintf("redis: lost {} ({}); serving this node's connections only, reconnecting", Shown(), why);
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
        // The pause comes before the first attempt too; a moved master or the shutdown ends it
        // early.
        wake_cv_.wait_for(lock, pause, [this] { return stopping_.load() || moved_.load(); });
      }
      if (stopping_) return;
      if (moved_.exchange(false)) pause = options_.first_pause;
      auto conn = std::make_unique<Pooled>();
      {
        // Taken before the connect: a master that moves meanwhile makes
        // this connection one of the old master's, which the pool drops.
        std::lock_guard lock(pool_mu_);
        conn->generation = generation_;
      }
      if (findMaster()) conn->ctx = Connect(options_.timeout);
      if (!conn->ctx) {
        // A first pause of 100 ms would grow to 200, 400 and so on up to longest_pause.
        pause = std::min(pause * 2, options_.longest_pause);
        continue;
      }
      // Pooled before up_ is set, so that the first caller can find it ready.
      give(std::move(conn));
      up_ = true;
      LogPrintf("redis: {} is back; resynchronising this node's presence", Shown());
      std::vector<std::function<void()>> handlers;
      {
        std::lock_guard lock(state_mu_);
        handlers = on_back_;
      }
      // up_ is already true, so handlers can send commands. If one of those fails, lost clears up_
      // and the inner loop tries again.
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
      // The newest idle connection is tried first. An outdated one is closed as conn leaves the
      // scope.
      if (conn->generation == generation_) return conn;
    }
    generation = generation_;
  }
  auto conn = std::make_unique<Pooled>();
  // Connects outside the lock so that other threads can use the pool. The generation was read
  // before, so a loss in between marks this connection as outdated.
  conn->ctx = Connect(options_.timeout);
  conn->generation = generation;
  if (!conn->ctx) return nullptr;
  return conn;
}

// Give back a connection only when its replies have been read. An outdated one, or one beyond 16
// idle, is closed.
void Redis::give(std::unique_ptr<Pooled> conn) {
  constexpr std::size_t kMaxIdle = 16;
  std::lock_guard lock(pool_mu_);
  if (conn->generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

// Replies stand in the order of the commands, and a command's own error is one of them. Nothing
// means the connection failed, and the server may still have run some of the commands.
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
  // Exactly one reply is read per command; one left over would be taken for the answer to the next
  // caller's command. An early return closes the connection.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto reply = readOne(conn->ctx);
    if (!reply) {
      lost(contextError(conn->ctx));
      return std::nullopt;
    }
    replies.push_back(std::move(*reply));
  }
  if (sentinels_) {
    for (const RedisReply& r : replies) {
      // A failover demoted the instance under this connection.
      if (r.IsError() && r.str.starts_with("READONLY")) {
        // The whole pipeline counts as failed, even if some of its reads succeeded.
        lost("it is a replica now");
        return std::nullopt;
      }
    }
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
  // The key count tells Redis where the keys end: keys a, b and argument 5 are sent as EVALSHA,
  // sha, 2, a, b, 5.
  Command command{"EVALSHA", script.Sha(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto reply = Run(command);
  // The server does not have the script cached, for example after a restart. It ran nothing, so
  // sending the source does not apply the script twice, and EVAL caches it for later calls.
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
    // Integers become decimal text; other kinds give their str. A reply without elements gives an
    // empty list.
    out.push_back(e.kind == RedisReply::Kind::Integer ? std::to_string(e.integer) : e.str);
  }
  return out;
}

}  // namespace tools
