#include "middleware/logger.h"

#include <chrono>

#include "tools/duration.h"
#include "tools/mask.h"

namespace middleware {

web::Handler NewMidLogger() { return NewMidLogger(tools::Logger()); }

web::Handler NewMidLogger(tools::DailyLogger& log) {
  return [&log](web::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    ctx.Next();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    log.Infof("| {:>3} | {:>13} | {:>15} | {} | {} |", ctx.StatusCode(), tools::FormatDuration(took),
              ctx.ClientIp(), ctx.Method(),
              tools::MaskQueryParams(ctx.RequestURI(), {"quorel-token", "Authorization"}));
  };
}

}  // namespace middleware
