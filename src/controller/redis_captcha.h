// Captchas kept in Redis, so that the image may be asked of any server;
// this process's memory while Redis cannot be reached.
#pragma once

#include "controller/captcha.h"
#include "tools/redis.h"

namespace controller {

class RedisCaptchas final : public CaptchaKeeper {
 public:
  explicit RedisCaptchas(tools::Redis& redis, std::size_t capacity = CaptchaStore::kCapacity)
      : redis_(redis), capacity_(capacity) {}
  std::string New() override;
  std::optional<std::string> Digits(const std::string& id) const override;

 private:
  tools::Redis& redis_;
  const std::size_t capacity_;  // captchas held at most, the oldest dropped first
  CaptchaStore local_;
};

}  // namespace controller
