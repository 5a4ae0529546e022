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
    // Written when the answer is final, which for a deferred answer is after
    // this context is gone; a chain that threw is not logged here.
    ctx.OnAnswered([&log, start, ip = ctx.ClientIp(), method = ctx.Method(),
                    uri = tools::MaskQueryParams(ctx.RequestURI(), {"quorel-token", "Authorization"})](const web::Response& answer) {
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      log.Infof("| {:>3} | {:>13} | {:>15} | {} | {} |", answer.status, tools::FormatDuration(took), ip, method, uri);
    });
  };
}

}  // namespace middleware
