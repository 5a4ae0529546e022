// The request-log step: one daily-log line per request after it is answered.
#pragma once

#include "tools/dailylog.h"
#include "web/context.h"

namespace middleware {

// Writes "| status | duration | client address | method | URI |" to the
// daily log, with the token query parameters masked.
web::Handler NewMidLogger(tools::DailyLogger& log);

}  // namespace middleware
