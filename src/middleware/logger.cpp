#include "middleware/logger.h"

#include <chrono>

#include "tools/duration.h"
#include "tools/mask.h"

namespace middleware {

web::Handler NewMidLogger(tools::DailyLogger& log) {
  return [&log](web::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    ctx.Next();
    // Written when the answer is final, which for a deferred answer is after
    // the handler returned; a chain that threw is not logged here.
    ctx.OnAnswered([&log, start](const web::Context& c, const web::Response& answer) {
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      log.Infof("| {:>3} | {:>13} | {:>15} | {} | {} |", answer.status, tools::FormatDuration(took), c.ClientIp(),
                c.Method(), tools::MaskQueryParams(c.RequestURI(), {"quorel-token", "Authorization", "visitor_token"}));
    });
  };
}

}  // namespace middleware
