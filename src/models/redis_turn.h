// The idle-agent turn in Redis, shared by every server.
#pragma once

#include "models/users.h"
#include "tools/redis.h"

namespace models {

class RedisTurnStore final : public TurnStore {
 public:
  explicit RedisTurnStore(tools::Redis& redis) : redis_(redis) {}
  std::optional<std::size_t> Next(const std::vector<std::uint64_t>& ids) override;

 private:
  tools::Redis& redis_;
};

}  // namespace models
