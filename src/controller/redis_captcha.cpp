#include "controller/redis_captcha.h"

#include <chrono>

namespace controller {
namespace {
std::string keyOf(const std::string& id) { return "tarvo:captcha:" + id; }
}  // namespace

std::string RedisCaptchas::New() {
  std::string id = NewCaptchaId();
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(CaptchaStore::kExpiry);
  auto reply = redis_.Run({"SET", keyOf(id), NewCaptchaDigits(), "EX", std::to_string(expiry.count())});
  if (reply && !reply->IsError()) return id;
  return local_.New();
}

std::optional<std::string> RedisCaptchas::Digits(const std::string& id) const {
  auto reply = redis_.Run({"GET", keyOf(id)});
  if (reply && reply->kind == tools::RedisReply::Kind::String) return reply->str;
  return local_.Digits(id);
}

}  // namespace controller
