#include "middleware/login_rate.h"

#include <nlohmann/json.hpp>


namespace middleware {

namespace {
constexpr std::int64_t kWindow = 60;  // seconds
}  // namespace

web::Handler LoginsPerAddress(tools::Limiter& limiter, std::string kind, unsigned per_minute) {
  return [&limiter, key = kind + "-logins:", per_minute](web::Context& ctx) {
    // Off the I/O threads: with several servers the limiter asks Redis.
    if (limiter.LimitFreqSingle(key + ctx.ClientIp(), per_minute, kWindow)) return;
    ctx.SetHeader("Retry-After", std::to_string(kWindow));
    ctx.JSON(429, nlohmann::json{{"code", 429}, {"msg", "Too many logins from this address, try again later"}});
    ctx.Abort();
  };
}

}  // namespace middleware
