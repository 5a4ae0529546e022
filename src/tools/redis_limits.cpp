#include "tools/redis_limits.h"

#include <algorithm>

namespace tools {
namespace {

// The key holds its times as "t1,t2,..." (oldest first); "" is the uncounted
// first call. KEYS[2] ranks the keys by last use: past ARGV[5] keys the
// idlest go, as in the in-process table.
const RedisScript kTake(R"lua(
local count, window, now = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
redis.call('ZADD', KEYS[2], now, KEYS[1])
if redis.call('ZCARD', KEYS[2]) > tonumber(ARGV[5]) then
  local idlest = redis.call('ZPOPMIN', KEYS[2])
  if idlest[1] ~= KEYS[1] then redis.call('DEL', idlest[1]) end
end
local v = redis.call('GET', KEYS[1])
if not v then
  redis.call('SET', KEYS[1], '', 'EX', ARGV[4])
  return 1
end
local times = {}
for t in string.gmatch(v, '[^,]+') do times[#times + 1] = tonumber(t) end
if #times >= count then
  if window >= now - times[1] then return 0 end
  table.remove(times, 1)
end
times[#times + 1] = now
local parts = {}
for i, t in ipairs(times) do parts[i] = string.format('%d', t) end
redis.call('SET', KEYS[1], table.concat(parts, ','), 'KEEPTTL')
return 1
)lua");

}  // namespace

std::optional<bool> RedisLimitStore::Take(const std::string& key, unsigned count, std::int64_t window,
                                          std::int64_t now) {
  if (count == 0) count = 1;
  auto reply = redis_.Eval(kTake, {"tarvo:limit:" + key, "tarvo:limit_keys"},
                           {std::to_string(count), std::to_string(window), std::to_string(now),
                            std::to_string(std::max<std::int64_t>(1, NextLocalMidnight(now) - now)),
                            std::to_string(capacity_)});
  if (!reply || reply->kind != RedisReply::Kind::Integer) return std::nullopt;
  return reply->integer == 1;
}

}  // namespace tools
