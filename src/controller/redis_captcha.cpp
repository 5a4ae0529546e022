/*
 * Keeps captcha digits in Redis under a key built from the id, and falls back to a store in this
 * process when Redis gives no usable reply.
 */
#include "controller/redis_captcha.h"

#include <chrono>

namespace controller {
namespace {
std::string keyOf(const std::string& id) { return "tarvo:captcha:" + id; }

// Stores a captcha; past ARGV[3] held, the oldest goes, expired or not.
const tools::RedisScript kNew(R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('LPUSH', KEYS[2], KEYS[1])
while redis.call('LLEN', KEYS[2]) > tonumber(ARGV[3]) do
  redis.call('DEL', redis.call('RPOP', KEYS[2]))
end
return 1
)lua");
}  // namespace

std::string RedisCaptchas::New() {
  std::string id = NewCaptchaId();
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(CaptchaStore::kExpiry);
  // The two keys are the captcha's own entry and the shared list of ids, which the script trims to
  // capacity_.
  auto reply = redis_.Eval(kNew, {keyOf(id), "tarvo:captcha_ids"},
                           {NewCaptchaDigits(), std::to_string(expiry.count()), std::to_string(capacity_)});
  if (reply && !reply->IsError()) return id;
  return local_.New();
}

std::optional<std::string> RedisCaptchas::Digits(const std::string& id) const {
  auto reply = redis_.Run({"GET", keyOf(id)});
  // A missing key also falls through to local_, where captchas made during a Redis failure are
  // held.
  if (reply && reply->kind == tools::RedisReply::Kind::String) return reply->str;
  return local_.Digits(id);
}

}  // namespace controller
