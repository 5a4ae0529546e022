#include "models/redis_turn.h"

namespace models {
namespace {

// The position after the remembered id, or the first when it is not in the
// list or was the last; remembers the chosen id. One step, so two servers
// never hand out the same turn.
const tools::RedisScript kNext(R"lua(
local last = redis.call('GET', KEYS[1])
local pos = 1
if last then
  for i, id in ipairs(ARGV) do
    if id == last then
      if i < #ARGV then pos = i + 1 end
      break
    end
  end
end
redis.call('SET', KEYS[1], ARGV[pos])
return pos - 1
)lua");

}  // namespace

std::optional<std::size_t> RedisTurnStore::Next(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(ids.size());
  for (std::uint64_t id : ids) args.push_back(std::to_string(id));
  auto reply = redis_.Eval(kNext, {"tarvo:idle_turn"}, args);
  if (!reply || reply->kind != tools::RedisReply::Kind::Integer || reply->integer < 0) return std::nullopt;
  return static_cast<std::size_t>(reply->integer);
}

}  // namespace models
