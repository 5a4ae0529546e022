#include "ws/redis_hub.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "tools/plainlog.h"
#include "tools/tasks.h"
#include "tools/uuid.h"
#include "web/wsconn.h"
#include "ws/protocol.h"
#include "ws/ws.h"
#include "web/thread_name.h"

namespace ws {
namespace {

using tools::RedisReply;
using tools::RedisScript;
using Command = tools::Redis::Command;

// ---- keys and channels ----
const std::string kNodes = "tarvo:nodes";
const std::string kAll = "tarvo:all";
std::string kefuKey(const std::string& name) { return "tarvo:kefu:" + name; }
std::string kefuSet(const std::string& node) { return "tarvo:kefus:" + node; }
std::string visitorKey(const std::string& id) { return "tarvo:visitor:" + id; }
std::string visitorSet(const std::string& node) { return "tarvo:visitors:" + node; }
std::string kefuVisitorSet(const std::string& name) { return "tarvo:kefu-visitors:" + name; }
std::string aliveKey(const std::string& node) { return "tarvo:alive:" + node; }
std::string channelOf(const std::string& node) { return "tarvo:to:" + node; }

// A visitor's hash holds: node, conn, name, avator, to_id, update (ms since
// the epoch), ai. Messages between nodes are "op\nfield\n...\nframe": every
// field but the last free of newlines.
//
// tarvo:kefu-visitors:<name> indexes the visitors whose hash names the agent,
// so that one agent's list costs its own visitors. Claims, releases,
// transfers and refreshes keep it; a member whose hash is gone, names another
// agent or a dead node (a node killed before it released) is dropped when read.

// An agent's key holds "node conn": the node and the shared id of the
// connection it holds there.

// Takes the agent's entry for connection ARGV[5] of node ARGV[1]; the other
// node that held it before is told to drop that connection (ARGV[4] is the
// "close" frame). A replacement on the same node was made by that node.
const RedisScript kClaimKefu(R"lua(
local old = redis.call('GET', KEYS[1])
redis.call('SET', KEYS[1], ARGV[1] .. ' ' .. ARGV[5], 'PX', ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
if old then
  local node = string.match(old, '^%S+')
  if node ~= ARGV[1] then
    redis.call('SREM', 'tarvo:kefus:' .. node, ARGV[3])
    local conn = string.match(old, ' (%d+)$') or '0'
    redis.call('PUBLISH', 'tarvo:to:' .. node, 'rk\n' .. ARGV[3] .. '\n' .. conn .. '\n' .. ARGV[4])
  end
end
return old
)lua");

// Removes the entry if it holds connection ARGV[1] ("node conn"), or any
// connection of node ARGV[3] when ARGV[4] is 1 (this node holds none of the
// agent's any more).
const RedisScript kReleaseKefu(R"lua(
local v = redis.call('GET', KEYS[1])
if v and (v == ARGV[1] or (ARGV[4] == '1' and string.match(v, '^%S+') == ARGV[3])) then
  redis.call('DEL', KEYS[1])
  redis.call('SREM', KEYS[2], ARGV[2])
end
return 1
)lua");

// Publishes ARGV[2] to the node that holds the agent (KEYS[1]), unless that is ARGV[1].
const RedisScript kSendKefu(R"lua(
local v = redis.call('GET', KEYS[1])
local n = v and string.match(v, '^%S+')
if (not n) or n == ARGV[1] then return 0 end
redis.call('PUBLISH', 'tarvo:to:' .. n, ARGV[2])
return 1
)lua");

const RedisScript kSendVisitor(R"lua(
local n = redis.call('HGET', KEYS[1], 'node')
if (not n) or n == ARGV[1] then return 0 end
redis.call('PUBLISH', 'tarvo:to:' .. n, ARGV[2])
return 1
)lua");

const RedisScript kClaimVisitor(R"lua(
local old = redis.call('HMGET', KEYS[1], 'node', 'conn', 'to_id')
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'conn', ARGV[4], 'name', ARGV[5], 'avator', ARGV[6],
           'to_id', ARGV[7], 'update', ARGV[8], 'ai', '0')
redis.call('PEXPIRE', KEYS[1], ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
redis.call('SADD', KEYS[3], ARGV[3])
redis.call('PEXPIRE', KEYS[3], ARGV[2])
if old[3] and old[3] ~= ARGV[7] then redis.call('SREM', 'tarvo:kefu-visitors:' .. old[3], ARGV[3]) end
if old[1] and old[1] ~= ARGV[1] then
  redis.call('SREM', 'tarvo:visitors:' .. old[1], ARGV[3])
  redis.call('PUBLISH', 'tarvo:to:' .. old[1], 'rv\n' .. ARGV[3] .. '\n' .. (old[2] or '0') .. '\n' .. ARGV[9])
end
return old[1]
)lua");

// The shared record of this node's connection ARGV[2] takes the idle time
// ARGV[4] of the connection it replaced, unless it was active since its claim
// (its time is no longer ARGV[3]).
const RedisScript kKeepVisitorTime(R"lua(
local f = redis.call('HMGET', KEYS[1], 'node', 'conn', 'update')
if f[1] == ARGV[1] and f[2] == ARGV[2] and f[3] == ARGV[3] then redis.call('HSET', KEYS[1], 'update', ARGV[4]) end
return 0
)lua");

// Removes the entry if it still holds this node's connection ARGV[2]; gives the record.
const RedisScript kReleaseVisitor(R"lua(
redis.call('SREM', KEYS[2], ARGV[3])
local f = redis.call('HMGET', KEYS[1], 'node', 'conn', 'to_id')
if f[1] ~= ARGV[1] or f[2] ~= ARGV[2] then return false end
local all = redis.call('HGETALL', KEYS[1])
redis.call('DEL', KEYS[1])
if f[3] then redis.call('SREM', 'tarvo:kefu-visitors:' .. f[3], ARGV[3]) end
return all
)lua");

// The visitor's message takes its AI turn (TakeAITurn's rule, with ARGV[3]
// answers per connection) and renews `update`: {turn (0 none, 1 answer, 2
// hand-off), the record}. Nothing when the visitor has no shared record (then
// this node's own record decides).
const RedisScript kTurnVisitor(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
redis.call('HSET', KEYS[1], 'update', ARGV[1])
local turn = 0
if ARGV[2] == '1' then
  local ai = tonumber(redis.call('HGET', KEYS[1], 'ai')) or 0
  local limit = tonumber(ARGV[3])
  if ai < limit then ai = ai + 1; turn = 1 elseif ai == limit then ai = limit + 1; turn = 2 end
  if turn ~= 0 then redis.call('HSET', KEYS[1], 'ai', ai) end
end
return {turn, redis.call('HGETALL', KEYS[1])}
)lua");

// Gives back a reserved answer of connection ARGV[1]: the count now, -1 for
// another connection, -2 without a shared record.
const RedisScript kReleaseAI(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return -2 end
local f = redis.call('HMGET', KEYS[1], 'conn', 'ai')
if f[1] ~= ARGV[1] then return -1 end
local ai = tonumber(f[2]) or 0
if ai > 0 and ai <= tonumber(ARGV[2]) then
  ai = ai - 1
  redis.call('HSET', KEYS[1], 'ai', ai)
end
return ai
)lua");

// ARGV: the new agent, the time-to-live, the visitor id.
const RedisScript kSetVisitorKefu(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local old = redis.call('HGET', KEYS[1], 'to_id')
redis.call('HSET', KEYS[1], 'to_id', ARGV[1])
if old and old ~= ARGV[1] then redis.call('SREM', 'tarvo:kefu-visitors:' .. old, ARGV[3]) end
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return 1
)lua");

// For each agent key: kept (1) and set to ARGV[2 + i] when free or ours,
// else held elsewhere (0).
const RedisScript kRefreshKefus(R"lua(
local out = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if (not v) or string.match(v, '^%S+') == ARGV[1] then
    redis.call('SET', k, ARGV[2 + i], 'PX', ARGV[2])
    out[i] = 1
  else
    out[i] = 0
  end
end
return out
)lua");

// For each visitor key, with six values each in ARGV (conn, name, avator,
// to_id, update, ai): written anew when missing or held by an older
// connection of ours, prolonged when ours; gives the shared to_id, update
// and ai of a kept entry, or 0 when another node holds the visitor now.
// Each kept entry is (again) in the index of the agent it names.
const RedisScript kRefreshVisitors(R"lua(
local out = {}
local indexes = {}
local function index(to, id)
  local set = 'tarvo:kefu-visitors:' .. to
  redis.call('SADD', set, id)
  indexes[set] = true
end
for i, k in ipairs(KEYS) do
  local b = 2 + (i - 1) * 6
  local id = string.sub(k, #'tarvo:visitor:' + 1)
  local f = redis.call('HMGET', k, 'node', 'conn', 'to_id', 'update', 'ai')
  if (not f[1]) or (f[1] == ARGV[1] and f[2] ~= ARGV[b + 1]) then
    redis.call('DEL', k)
    redis.call('HSET', k, 'node', ARGV[1], 'conn', ARGV[b + 1], 'name', ARGV[b + 2], 'avator', ARGV[b + 3],
               'to_id', ARGV[b + 4], 'update', ARGV[b + 5], 'ai', ARGV[b + 6])
    redis.call('PEXPIRE', k, ARGV[2])
    if f[3] and f[3] ~= ARGV[b + 4] then redis.call('SREM', 'tarvo:kefu-visitors:' .. f[3], id) end
    index(ARGV[b + 4], id)
    out[i] = {ARGV[b + 4], ARGV[b + 5], ARGV[b + 6]}
  elseif f[1] == ARGV[1] then
    redis.call('PEXPIRE', k, ARGV[2])
    index(f[3] or '', id)
    out[i] = {f[3] or '', f[4] or '0', f[5] or '0'}
  else
    out[i] = 0
  end
end
for set in pairs(indexes) do redis.call('PEXPIRE', set, ARGV[2]) end
return out
)lua");

// The members of the agent's index (KEYS[1]) whose hash still names the agent
// (ARGV[1]) and a live node, as id, HGETALL pairs; the others leave the index.
// Then which of this node's own visitors of the agent (ARGV[3] on; ARGV[2] is
// this node) Redis knows to be with another agent now: a transfer made through
// another node reaches this node's record only at its next refresh.
const RedisScript kKefuVisitors(R"lua(
local found = {}
local kept = {}
local live = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local h = redis.call('HGETALL', 'tarvo:visitor:' .. id)
  local node, to
  for i = 1, #h, 2 do
    if h[i] == 'node' then node = h[i + 1] elseif h[i] == 'to_id' then to = h[i + 1] end
  end
  if node and live[node] == nil then
    live[node] = node == ARGV[2] or redis.call('EXISTS', 'tarvo:alive:' .. node) == 1
  end
  if to == ARGV[1] and node and live[node] then
    found[#found + 1] = id
    found[#found + 1] = h
    kept[id] = true
  else
    redis.call('SREM', KEYS[1], id)
  end
end
local moved = {}
for i = 3, #ARGV do
  if not kept[ARGV[i]] then
    local to = redis.call('HGET', 'tarvo:visitor:' .. ARGV[i], 'to_id')
    if to and to ~= ARGV[1] then moved[#moved + 1] = ARGV[i] end
  end
end
return {found, moved}
)lua");

// The node leaves (ARGV[1]): every agent and visitor entry of its sets
// (KEYS[1], KEYS[2]) that still names it goes, visitors out of their agent's
// index too, then the sets, its alive key (KEYS[3]) and its name in tarvo:nodes.
const RedisScript kLeaveNode(R"lua(
for _, name in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local k = 'tarvo:kefu:' .. name
  local v = redis.call('GET', k)
  if v and string.match(v, '^%S+') == ARGV[1] then redis.call('DEL', k) end
end
for _, id in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  local k = 'tarvo:visitor:' .. id
  local f = redis.call('HMGET', k, 'node', 'to_id')
  if f[1] == ARGV[1] then
    redis.call('DEL', k)
    if f[2] then redis.call('SREM', 'tarvo:kefu-visitors:' .. f[2], id) end
  end
end
redis.call('DEL', KEYS[1], KEYS[2], KEYS[3])
redis.call('SREM', 'tarvo:nodes', ARGV[1])
return 1
)lua");

constexpr std::size_t kChunk = 500;  // entries per script call or pipeline
constexpr int kTagShift = 44;

std::int64_t toInt(std::string_view text, std::int64_t fallback = 0) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

std::uint64_t toUint(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

std::int64_t msOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Clock::time_point timeOf(std::int64_t ms) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

// The node part of an agent key's "node conn".
std::string_view nodeOfKefu(std::string_view value) { return value.substr(0, value.find(' ')); }

// A visitor's record from its hash (HGETALL's field, value, ... list).
std::optional<VisitorView> viewOfHash(const std::string& id, const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::Array || reply.elements.empty()) return std::nullopt;
  std::vector<std::string> f = tools::ReplyTexts(reply);
  VisitorView v;
  v.Id = id;
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
    const std::string& k = f[i];
    const std::string& val = f[i + 1];
    if (k == "name") v.Name = val;
    else if (k == "avator") v.Avator = val;
    else if (k == "to_id") v.To_id = val;
    else if (k == "update") v.UpdateTime = timeOf(toInt(val));
    else if (k == "ai") v.AIAnswerCycle = static_cast<int>(toInt(val));
    else if (k == "conn") v.ConnId = toUint(val);
  }
  return v;
}

std::string nodeOfHash(const RedisReply& reply) {
  std::vector<std::string> f = tools::ReplyTexts(reply);
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
    if (f[i] == "node") return f[i + 1];
  }
  return "";
}

// Splits "a\nb\nrest" into `n` parts: the last one takes the rest, newlines and all.
std::vector<std::string> splitMessage(const std::string& message, std::size_t n) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < n) {
    std::size_t nl = message.find('\n', start);
    if (nl == std::string::npos) return {};
    parts.push_back(message.substr(start, nl - start));
    start = nl + 1;
  }
  parts.push_back(message.substr(start));
  return parts;
}

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& all) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < all.size(); i += kChunk) {
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                     all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kChunk)));
  }
  return out;
}

// Replaces the members of `key` with `kept` in one transaction and renews its time-to-live.
std::vector<Command> setRewrite(const std::string& key, const std::vector<std::string>& kept, const std::string& ttl) {
  std::vector<Command> rewrite{{"MULTI"}, {"DEL", key}};
  for (const auto& part : chunks(kept)) {
    Command add{"SADD", key};
    add.insert(add.end(), part.begin(), part.end());
    rewrite.push_back(std::move(add));
  }
  rewrite.push_back({"PEXPIRE", key, ttl});
  rewrite.push_back({"EXEC"});
  return rewrite;
}

}  // namespace

std::string NewNodeId() { return tools::RandomAlnum(16); }

RedisHub::RedisHub(tools::Redis& redis, std::string node, Options options)
    : redis_(redis),
      node_(std::move(node)),
      options_(options),
      tag_(std::hash<std::string>{}(node_) & ((std::uint64_t{1} << (64 - kTagShift)) - 1)) {}

RedisHub::~RedisHub() {
  stopRefresher();
  subscriber_.reset();
  std::unique_lock lock(refresh_mu_);
  refresh_cv_.wait(lock, [this] { return tasks_ == 0; });
}

void RedisHub::stopRefresher() {
  stopping_ = true;
  wakeRefresher();
  if (refresher_.joinable()) refresher_.join();
}

std::size_t RedisHub::GoAway(std::chrono::milliseconds limit) {
  // No refresh may write this node's presence again once it has left.
  stopRefresher();
  auto left = redis_.Eval(kLeaveNode, {kefuSet(node_), visitorSet(node_), aliveKey(node_)}, {node_});
  if (!left || left->IsError()) {
    tools::LogPrintln("redis: could not remove this node's entries; they end with their time-to-live");
  }
  return local_.GoAway(limit);
}

void RedisHub::later(std::function<void()> task) {
  {
    std::lock_guard lock(refresh_mu_);
    ++tasks_;
  }
  tools::Go([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      finished();
      throw;
    }
    finished();
  });
}

void RedisHub::finished() {
  {
    std::lock_guard lock(refresh_mu_);
    --tasks_;
  }
  refresh_cv_.notify_all();
}

void RedisHub::Start() {
  subscriber_ = std::make_unique<tools::RedisSubscriber>(
      redis_, std::vector<std::string>{channelOf(node_), kAll},
      [this](const std::string& channel, const std::string& message) { onMessage(channel, message); },
      [this] {
        {
          std::lock_guard lock(refresh_mu_);
          listening_ = true;
        }
        wakeRefresher();
      });
  subscriber_->Start();
  redis_.OnBack([this] { wakeRefresher(); });
  refresher_ = std::thread([this] {
    web::NameThisThread("redis-refresh");
    refreshLoop();
  });
}

bool RedisHub::WaitListening(std::chrono::milliseconds limit) {
  std::unique_lock lock(refresh_mu_);
  return refresh_cv_.wait_for(lock, limit, [this] { return listening_; });
}

std::uint64_t RedisHub::shared(std::uint64_t local_id) const { return (tag_ << kTagShift) | local_id; }

std::optional<std::uint64_t> RedisHub::localOf(std::uint64_t shared_id) const {
  if ((shared_id >> kTagShift) != tag_) return std::nullopt;
  return shared_id & ((std::uint64_t{1} << kTagShift) - 1);
}

VisitorView RedisHub::sharedView(VisitorView view) const {
  view.ConnId = shared(view.ConnId);
  return view;
}

// ---- the refresher ----

void RedisHub::wakeRefresher() {
  {
    std::lock_guard lock(refresh_mu_);
    refresh_now_ = true;
  }
  refresh_cv_.notify_all();
}

void RedisHub::refreshLoop() {
  const auto period = std::max(options_.ttl / 3, std::chrono::milliseconds(50));
  while (!stopping_) {
    {
      std::unique_lock lock(refresh_mu_);
      refresh_cv_.wait_for(lock, period, [this] { return refresh_now_ || stopping_.load(); });
      refresh_now_ = false;
    }
    if (stopping_) return;
    try {
      Refresh();
    } catch (const std::exception& e) {
      tools::LogPrintf("redis: presence refresh failed: {}", e.what());
    }
  }
}

bool RedisHub::Refresh() {
  if (!redis_.Up()) return false;
  const std::string ttl = std::to_string(options_.ttl.count());
  auto alive = redis_.Pipeline({{"SET", aliveKey(node_), "1", "PX", ttl}, {"SADD", kNodes, node_}});
  if (!alive) return false;
  return refreshKefus() && refreshVisitors();
}

bool RedisHub::refreshKefus() {
  const std::string ttl = std::to_string(options_.ttl.count());
  std::vector<std::string> kept;
  // A tab whose claim is under way is the claim's to write: a refresh that
  // wrote it first would let another node's claim displace it before its own
  // claim lands, and that claim would then displace the other node's tab.
  auto all = local_.KefuConns();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(claims_mu_);
    seen = claim_seq_;
    std::erase_if(all, [&](const auto& held) {
      auto it = claims_.find(held.first);
      if (it == claims_.end() || it->second.under_way == 0) return false;
      kept.push_back(held.first);
      return true;
    });
  }
  for (const auto& held : chunks(all)) {
    std::vector<std::string> keys;
    std::vector<std::string> args{node_, ttl};
    for (const auto& [name, conn] : held) {
      keys.push_back(kefuKey(name));
      args.push_back(kefuValue(conn));
    }
    auto reply = redis_.Eval(kRefreshKefus, keys, args);
    if (!reply || reply->kind != RedisReply::Kind::Array) return false;
    for (std::size_t i = 0; i < held.size() && i < reply->elements.size(); ++i) {
      const auto& [name, conn] = held[i];
      if (reply->elements[i].integer == 1 || claimedSince(name, seen)) {
        kept.push_back(name);
      } else {
        // A newer tab of this agent is held by another node.
        later([this, name, conn] { local_.DropKefu(name, conn, MakeSharedFrame(TextFrame("close", name))); });
      }
    }
  }
  return redis_.Pipeline(setRewrite(kefuSet(node_), kept, ttl)).has_value();
}

bool RedisHub::refreshVisitors() {
  const std::string ttl = std::to_string(options_.ttl.count());
  std::vector<std::string> kept;
  for (const auto& views : chunks(local_.Visitors())) {
    std::vector<std::string> keys;
    std::vector<std::string> args{node_, ttl};
    for (const VisitorView& v : views) {
      keys.push_back(visitorKey(v.Id));
      args.insert(args.end(), {std::to_string(shared(v.ConnId)), v.Name, v.Avator, v.To_id,
                               std::to_string(msOf(v.UpdateTime)), std::to_string(v.AIAnswerCycle)});
    }
    auto reply = redis_.Eval(kRefreshVisitors, keys, args);
    if (!reply || reply->kind != RedisReply::Kind::Array) return false;
    for (std::size_t i = 0; i < views.size() && i < reply->elements.size(); ++i) {
      const VisitorView& v = views[i];
      const RedisReply& r = reply->elements[i];
      if (r.kind != RedisReply::Kind::Array || r.elements.size() != 3) {
        // The visitor opened a newer connection on another node.
        later([this, id = v.Id, conn = v.ConnId] {
          local_.DropVisitor(id, conn, MakeSharedFrame(TextFrame("close", id)));
        });
        continue;
      }
      kept.push_back(v.Id);
      // Changes made through other nodes come back to this node's record, so
      // that it stays right if Redis goes away.
      std::vector<std::string> f = tools::ReplyTexts(r);
      const auto update = timeOf(toInt(f[1]));
      const int ai = static_cast<int>(toInt(f[2]));
      local_.ChangeVisitor(v.Id, v.ConnId, [&](User& u) {
        u.To_id = f[0];
        if (update > u.UpdateTime) u.UpdateTime = update;
        u.AIAnswerCycle = ai;
      });
    }
  }
  return redis_.Pipeline(setRewrite(visitorSet(node_), kept, ttl)).has_value();
}

std::vector<std::string> RedisHub::liveNodes() {
  auto members = redis_.Run({"SMEMBERS", kNodes});
  if (!members) return {};
  std::vector<std::string> nodes = tools::ReplyTexts(*members);
  std::vector<Command> checks;
  for (const std::string& n : nodes) checks.push_back({"EXISTS", aliveKey(n)});
  auto alive = redis_.Pipeline(checks);
  if (!alive) return {};
  std::vector<std::string> live;
  std::vector<Command> forget;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if ((*alive)[i].integer == 1) {
      live.push_back(nodes[i]);
    } else {
      forget.push_back({"SREM", kNodes, nodes[i]});
    }
  }
  if (!forget.empty()) redis_.Pipeline(forget);
  return live;
}

// ---- pushes from other nodes ----

void RedisHub::onMessage(const std::string& channel, const std::string& message) {
  const std::string op = message.substr(0, message.find('\n'));
  if (channel == kAll) {
    auto p = splitMessage(message, 3);
    if (p.size() != 3 || p[1] == node_) return;
    Frame frame = MakeSharedFrame(std::move(p[2]));
    if (op == "bc") {
      for (const VisitorView& v : local_.Visitors()) local_.SendToVisitor(v.Id, frame, {});
    } else if (op == "ping") {  // published by nodes of an older version
      later([this, frame] { pingHere(frame, LogFailedKefuPing); });
    }
    return;
  }
  if (op == "k" || op == "v") {
    auto p = splitMessage(message, 3);
    if (p.size() != 3) return;
    auto frame = MakeSharedFrame(std::move(p[2]));
    auto logFailure = [who = p[1]](bool ok) {
      if (!ok) tools::Go([who] { tools::LogPrintln("redis: a push from another node to " + who + " failed"); });
    };
    if (op == "k") local_.SendToKefu(p[1], frame, logFailure);
    else local_.SendToVisitor(p[1], frame, logFailure);
  } else if (op == "rk") {
    // Only the connection that the newer claim displaced goes: a tab that
    // registered here since then made a claim of its own.
    auto p = splitMessage(message, 4);
    if (p.size() != 4) return;
    const std::uint64_t shared_conn = toUint(p[2]);
    std::uint64_t conn = 0;
    if (shared_conn != 0) {
      auto local_conn = localOf(shared_conn);
      if (!local_conn) return;
      conn = *local_conn;
    }
    later([this, name = p[1], conn, frame = MakeSharedFrame(std::move(p[3]))] {
      local_.DropKefu(name, conn, frame);
    });
  } else if (op == "rv") {
    auto p = splitMessage(message, 4);
    if (p.size() != 4) return;
    auto local_conn = localOf(toUint(p[2]));
    if (!local_conn) return;
    later([this, id = p[1], conn = *local_conn, frame = MakeSharedFrame(std::move(p[3]))] {
      local_.DropVisitor(id, conn, frame);
    });
  } else if (op == "cv") {
    auto p = splitMessage(message, 3);
    if (p.size() != 3) return;
    later([this, id = p[1], frame = MakeSharedFrame(std::move(p[2]))] {
      if (auto view = local_.CloseVisitor(id, frame, {})) releaseVisitor(id, shared(view->ConnId));
    });
  }
}

// ---- agents ----

std::string RedisHub::kefuValue(std::uint64_t local_conn) const {
  return node_ + " " + std::to_string(shared(local_conn));
}

void RedisHub::startClaim(const std::string& name) {
  std::lock_guard lock(claims_mu_);
  Claims& c = claims_[name];
  ++c.under_way;
  c.last = ++claim_seq_;
}

void RedisHub::endClaim(const std::string& name) {
  std::lock_guard lock(claims_mu_);
  --claims_[name].under_way;
}

bool RedisHub::claimedSince(const std::string& name, std::uint64_t seen) {
  std::lock_guard lock(claims_mu_);
  auto it = claims_.find(name);
  return it != claims_.end() && (it->second.under_way > 0 || it->second.last > seen);
}

void RedisHub::AddKefu(std::shared_ptr<User> record, Frame close_frame) {
  const std::string name = record->Id;
  const std::uint64_t conn = record->Conn ? record->Conn->Id() : 0;
  if (!oneLine(name)) return local_.AddKefu(std::move(record), close_frame);
  startClaim(name);
  struct Ended {
    RedisHub* hub;
    const std::string& name;
    ~Ended() { hub->endClaim(name); }
  } ended{this, name};
  local_.AddKefu(std::move(record), close_frame);
  redis_.Eval(kClaimKefu, {kefuKey(name), kefuSet(node_)},
              {node_, std::to_string(options_.ttl.count()), name, *close_frame, std::to_string(shared(conn))});
}

bool RedisHub::RemoveKefuIfConn(const std::string& name, const web::WsConn* conn) {
  if (!local_.RemoveKefuIfConn(name, conn)) return false;
  releaseKefu(name, conn->Id());
  return true;
}

void RedisHub::releaseKefu(const std::string& name, std::uint64_t local_conn) {
  // A same-node claim may have reached Redis in another order than the
  // registrations here: with no tab of the agent left here, any entry naming
  // this node is stale.
  const bool none_here = !local_.HasKefu(name);
  redis_.Eval(kReleaseKefu, {kefuKey(name), kefuSet(node_)}, {kefuValue(local_conn), name, node_, none_here ? "1" : "0"});
}

bool RedisHub::HasKefu(const std::string& name) {
  if (local_.HasKefu(name)) return true;
  auto reply = redis_.Run({"GET", kefuKey(name)});
  return reply && reply->kind == RedisReply::Kind::String && nodeOfKefu(reply->str) != node_;
}

std::vector<std::string> RedisHub::KefuNames() {
  std::unordered_set<std::string> names;
  for (const std::string& n : local_.KefuNames()) names.insert(n);
  const std::vector<std::string> nodes = liveNodes();
  std::vector<Command> reads;
  for (const std::string& n : nodes) reads.push_back({"SMEMBERS", kefuSet(n)});
  if (auto sets = redis_.Pipeline(reads)) {
    std::vector<std::pair<std::string, std::string>> claimed;  // name, node
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == node_) continue;
      for (const std::string& name : tools::ReplyTexts((*sets)[i])) claimed.emplace_back(name, nodes[i]);
    }
    std::vector<Command> gets;
    for (const auto& [name, node] : claimed) gets.push_back({"GET", kefuKey(name)});
    if (auto holders = redis_.Pipeline(gets)) {
      for (std::size_t i = 0; i < claimed.size(); ++i) {
        if (nodeOfKefu((*holders)[i].str) == claimed[i].second) names.insert(claimed[i].first);
      }
    }
  }
  return {names.begin(), names.end()};
}

std::vector<bool> RedisHub::KefusOnline(const std::vector<std::string>& names) {
  std::vector<bool> online = local_.KefusOnline(names);
  std::vector<std::size_t> ask;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!online[i]) ask.push_back(i);
  }
  const auto parts = chunks(ask);
  std::vector<Command> reads;
  for (const auto& part : parts) {
    Command mget{"MGET"};
    for (std::size_t i : part) mget.push_back(kefuKey(names[i]));
    reads.push_back(std::move(mget));
  }
  if (reads.empty()) return online;
  auto replies = redis_.Pipeline(reads);
  if (!replies) return online;
  for (std::size_t p = 0; p < parts.size() && p < replies->size(); ++p) {
    const RedisReply& values = (*replies)[p];
    for (std::size_t k = 0; k < parts[p].size() && k < values.elements.size(); ++k) {
      const RedisReply& holder = values.elements[k];
      // As HasKefu: an entry naming this node that its registry lacks is stale.
      online[parts[p][k]] = holder.kind == RedisReply::Kind::String && nodeOfKefu(holder.str) != node_;
    }
  }
  return online;
}

bool RedisHub::SendToKefu(const std::string& name, Frame frame, SendDone done) {
  if (local_.SendToKefu(name, frame, done)) return true;
  if (!oneLine(name)) return false;
  auto reply = redis_.Eval(kSendKefu, {kefuKey(name)}, {node_, "k\n" + name + "\n" + *frame});
  if (!reply || reply->integer != 1) return false;
  if (done) done(true);
  return true;
}

void RedisHub::pingHere(const Frame& frame, const std::function<void(const std::string&)>& failed) {
  local_.PingKefuConns(frame, [&](const std::string& name, std::uint64_t conn) {
    releaseKefu(name, conn);
    failed(name);
  });
}

void RedisHub::PingKefus(Frame frame, const std::function<void(const std::string&)>& failed) {
  pingHere(frame, failed);
}

// ---- visitors ----

void RedisHub::AddVisitor(std::shared_ptr<User> record, Frame close_frame) {
  const std::string id = record->Id;
  const std::uint64_t conn = record->Conn ? record->Conn->Id() : 0;
  if (!oneLine(id)) return local_.AddVisitor(std::move(record), close_frame);
  // A replaced connection whose write fails after the claim below hands its
  // idle time over then.
  const std::string claimed = std::to_string(msOf(record->UpdateTime));
  local_.AddVisitor(std::move(record), close_frame, [this, id, conn, claimed](const VisitorView& v) {
    later([this, id, conn, claimed, kept = std::to_string(msOf(v.UpdateTime))] {
      redis_.Eval(kKeepVisitorTime, {visitorKey(id)}, {node_, std::to_string(shared(conn)), claimed, kept});
    });
  });
  // The record as registered: a replacement may have kept the old idle time.
  auto v = local_.FindVisitor(id);
  if (!v || v->ConnId != conn) return;
  redis_.Eval(kClaimVisitor, {visitorKey(id), visitorSet(node_), kefuVisitorSet(v->To_id)},
              {node_, std::to_string(options_.ttl.count()), id, std::to_string(shared(conn)), v->Name, v->Avator,
               v->To_id, std::to_string(msOf(v->UpdateTime)), *close_frame});
}

std::optional<VisitorView> RedisHub::releaseVisitor(const std::string& id, std::uint64_t shared_conn) {
  auto reply =
      redis_.Eval(kReleaseVisitor, {visitorKey(id), visitorSet(node_)}, {node_, std::to_string(shared_conn), id});
  if (!reply) return std::nullopt;
  return viewOfHash(id, *reply);
}

std::optional<VisitorView> RedisHub::RemoveVisitorIfConn(const std::string& id, const web::WsConn* conn) {
  auto removed = local_.RemoveVisitorIfConn(id, conn);
  if (!removed) return std::nullopt;
  VisitorView view = sharedView(*removed);
  // A transfer made through another node is in the shared record only until
  // the next refresh brings it here.
  if (auto in_redis = releaseVisitor(id, view.ConnId)) view.To_id = in_redis->To_id;
  return view;
}

std::optional<VisitorView> RedisHub::FindVisitor(const std::string& id) {
  if (auto reply = redis_.Run({"HGETALL", visitorKey(id)})) {
    if (auto v = viewOfHash(id, *reply)) return v;
  }
  auto local = local_.FindVisitor(id);
  if (!local) return std::nullopt;
  return sharedView(*local);
}

std::optional<MessageTurn> RedisHub::TouchVisitorForMessage(const std::string& id, bool ai_wanted) {
  // Without an AI turn to share, a visitor whose socket is here needs no
  // round trip: this node alone judges its idle time.
  if (!ai_wanted) {
    if (auto local = local_.TouchVisitorForMessage(id, false)) {
      local->visitor = sharedView(local->visitor);
      return local;
    }
  }
  const auto now = Clock::now();
  auto reply = redis_.Eval(kTurnVisitor, {visitorKey(id)},
                           {std::to_string(msOf(now)), ai_wanted ? "1" : "0", std::to_string(kAIAnswersPerConnection)});
  if (reply && reply->kind == RedisReply::Kind::Array && reply->elements.size() == 2) {
    if (auto v = viewOfHash(id, reply->elements[1])) {
      const std::int64_t turn = reply->elements[0].integer;
      // This node's copy follows, so that it stays right if Redis goes away.
      // Turns only count up, and two of them may come back in either order.
      if (auto local_conn = localOf(v->ConnId)) {
        local_.ChangeVisitor(id, *local_conn, [&](User& u) {
          u.UpdateTime = now;
          u.AIAnswerCycle = std::max(u.AIAnswerCycle, v->AIAnswerCycle);
        });
      }
      return MessageTurn{*v, turn == 1 ? AITurn::kAnswer : turn == 2 ? AITurn::kHandOff : AITurn::kNone};
    }
  }
  auto local = local_.TouchVisitorForMessage(id, ai_wanted);
  if (local) local->visitor = sharedView(local->visitor);
  return local;
}

void RedisHub::ReleaseAIAnswer(const std::string& id, std::uint64_t conn_id) {
  auto local_conn = localOf(conn_id);
  auto reply =
      redis_.Eval(kReleaseAI, {visitorKey(id)}, {std::to_string(conn_id), std::to_string(kAIAnswersPerConnection)});
  if (reply && reply->kind == RedisReply::Kind::Integer && reply->integer != -2) {
    if (reply->integer >= 0 && local_conn) {
      local_.ChangeVisitor(id, *local_conn, [&](User& u) { u.AIAnswerCycle = static_cast<int>(reply->integer); });
    }
    return;
  }
  if (local_conn) local_.ReleaseAIAnswer(id, *local_conn);
}

void RedisHub::SetVisitorKefu(const std::string& id, const std::string& to_id) {
  local_.SetVisitorKefu(id, to_id);
  redis_.Eval(kSetVisitorKefu, {visitorKey(id), kefuVisitorSet(to_id)},
              {to_id, std::to_string(options_.ttl.count()), id});
}

bool RedisHub::SendToVisitor(const std::string& id, Frame frame, SendDone done) {
  if (local_.SendToVisitor(id, frame, done)) return true;
  if (!oneLine(id)) return false;
  auto reply = redis_.Eval(kSendVisitor, {visitorKey(id)}, {node_, "v\n" + id + "\n" + *frame});
  if (!reply || reply->integer != 1) return false;
  if (done) done(true);
  return true;
}

std::optional<VisitorView> RedisHub::CloseVisitor(const std::string& id, Frame frame, ClosedDone done) {
  if (local_.HasVisitor(id)) {
    ClosedDone shared_done;
    if (done) shared_done = [this, done = std::move(done)](const VisitorView& v, bool ok) { done(sharedView(v), ok); };
    auto view = local_.CloseVisitor(id, frame, std::move(shared_done));
    if (!view) return std::nullopt;
    VisitorView v = sharedView(*view);
    releaseVisitor(id, v.ConnId);
    return v;
  }
  if (!oneLine(id)) return std::nullopt;
  auto record = redis_.Run({"HGETALL", visitorKey(id)});
  if (!record) return std::nullopt;
  auto view = viewOfHash(id, *record);
  const std::string node = nodeOfHash(*record);
  if (!view || node.empty() || node == node_) return std::nullopt;
  auto sent = redis_.Run({"PUBLISH", channelOf(node), "cv\n" + id + "\n" + *frame});
  if (done) done(*view, sent && sent->integer > 0);
  return view;
}

void RedisHub::BroadcastVisitors(Frame frame, std::function<void()> all_done) {
  redis_.Run({"PUBLISH", kAll, "bc\n" + node_ + "\n" + *frame});
  local_.BroadcastVisitors(frame, std::move(all_done));
}

void RedisHub::ExpireIdle(Clock::duration limit, const std::function<Frame(const std::string&)>& make_frame,
                          const std::function<void(const VisitorView&, bool)>& told) {
  // A message sent through another node renewed the shared time only: bring
  // it here before judging.
  const auto now = Clock::now();
  std::vector<VisitorView> idle;
  for (const VisitorView& v : local_.Visitors()) {
    if (now - v.UpdateTime >= limit) idle.push_back(v);
  }
  std::vector<Command> reads;
  for (const VisitorView& v : idle) reads.push_back({"HMGET", visitorKey(v.Id), "conn", "update"});
  if (auto replies = redis_.Pipeline(reads)) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      std::vector<std::string> f = tools::ReplyTexts((*replies)[i]);
      if (f.size() != 2 || toUint(f[0]) != shared(idle[i].ConnId)) continue;
      const auto update = timeOf(toInt(f[1]));
      local_.ChangeVisitor(idle[i].Id, idle[i].ConnId, [&](User& u) {
        if (update > u.UpdateTime) u.UpdateTime = update;
      });
    }
  }
  local_.ExpireIdle(limit, make_frame, [&](const VisitorView& v, bool write_ok) {
    VisitorView view = sharedView(v);
    if (!write_ok) releaseVisitor(v.Id, view.ConnId);
    told(view, write_ok);
  });
}

std::vector<VisitorView> RedisHub::Visitors() {
  if (!redis_.Up()) {
    std::vector<VisitorView> views = local_.Visitors();
    for (VisitorView& v : views) v = sharedView(v);
    return views;
  }
  const std::vector<std::string> nodes = liveNodes();
  std::vector<Command> reads;
  for (const std::string& n : nodes) reads.push_back({"SMEMBERS", visitorSet(n)});
  std::unordered_map<std::string, VisitorView> found;
  // This node's own sockets count even when their entry is not in Redis yet.
  for (const VisitorView& v : local_.Visitors()) found.emplace(v.Id, sharedView(v));
  if (auto sets = redis_.Pipeline(reads)) {
    std::vector<std::pair<std::string, std::string>> claimed;  // id, node
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == node_) continue;
      for (const std::string& id : tools::ReplyTexts((*sets)[i])) claimed.emplace_back(id, nodes[i]);
    }
    for (const auto& part : chunks(claimed)) {
      std::vector<Command> gets;
      for (const auto& [id, node] : part) gets.push_back({"HGETALL", visitorKey(id)});
      auto records = redis_.Pipeline(gets);
      if (!records) break;
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (nodeOfHash((*records)[i]) != part[i].second) continue;
        if (auto v = viewOfHash(part[i].first, (*records)[i])) found.emplace(v->Id, *v);
      }
    }
  }
  std::vector<VisitorView> out;
  out.reserve(found.size());
  for (auto& [id, v] : found) out.push_back(std::move(v));
  return out;
}

std::vector<VisitorView> RedisHub::VisitorsOfKefu(const std::string& name) {
  std::vector<VisitorView> here = local_.VisitorsOfKefu(name);
  std::optional<RedisReply> reply;
  if (redis_.Up()) {
    std::vector<std::string> args{name, node_};
    for (const VisitorView& v : here) args.push_back(v.Id);
    reply = redis_.Eval(kKefuVisitors, {kefuVisitorSet(name)}, args);
  }
  std::vector<VisitorView> out;
  if (!reply || reply->kind != RedisReply::Kind::Array || reply->elements.size() != 2) {
    // Nobody can tell about the other nodes now: this node's own, as a single server.
    for (const VisitorView& v : here) out.push_back(sharedView(v));
    return out;
  }
  std::unordered_set<std::string> listed;
  const std::vector<RedisReply>& found = reply->elements[0].elements;
  for (std::size_t i = 0; i + 1 < found.size(); i += 2) {
    const std::string& id = found[i].str;
    auto v = viewOfHash(id, found[i + 1]);
    if (!v) continue;
    if (nodeOfHash(found[i + 1]) == node_) {
      // This node's entry counts while its registry holds that connection.
      auto held = local_.FindVisitor(id);
      if (!held || shared(held->ConnId) != v->ConnId) continue;
    }
    listed.insert(id);
    out.push_back(std::move(*v));
  }
  std::vector<std::string> moved_list = tools::ReplyTexts(reply->elements[1]);
  std::unordered_set<std::string> moved(moved_list.begin(), moved_list.end());
  // This node's sockets count even when their entry is not in Redis yet.
  for (const VisitorView& v : here) {
    if (!listed.count(v.Id) && !moved.count(v.Id)) out.push_back(sharedView(v));
  }
  return out;
}

bool RedisHub::HasVisitor(const std::string& id) {
  if (local_.HasVisitor(id)) return true;
  auto reply = redis_.Run({"HGET", visitorKey(id), "node"});
  return reply && reply->kind == RedisReply::Kind::String && reply->str != node_;
}

std::vector<std::string> RedisHub::Unheld(const std::vector<std::string>& ids) {
  std::vector<std::string> maybe = local_.Unheld(ids);
  std::vector<std::string> out;
  for (const auto& part : chunks(maybe)) {
    std::vector<Command> checks;
    for (const std::string& id : part) checks.push_back({"HGET", visitorKey(id), "node"});
    auto replies = redis_.Pipeline(checks);
    if (!replies) return {};  // nobody can tell now: nobody goes offline
    for (std::size_t i = 0; i < part.size(); ++i) {
      const RedisReply& r = (*replies)[i];
      // An entry naming this node that the local registry lacks is stale.
      if (r.IsNil() || r.str == node_) out.push_back(part[i]);
    }
  }
  return out;
}

std::size_t RedisHub::VisitorCount() {
  if (!redis_.Up()) return local_.VisitorCount();
  const std::vector<std::string> nodes = liveNodes();
  std::vector<Command> counts;
  for (const std::string& n : nodes) {
    if (n != node_) counts.push_back({"SCARD", visitorSet(n)});
  }
  std::size_t total = local_.VisitorCount();
  if (auto replies = redis_.Pipeline(counts)) {
    for (const RedisReply& r : *replies) total += static_cast<std::size_t>(std::max<long long>(0, r.integer));
  }
  return total;
}

}  // namespace ws
