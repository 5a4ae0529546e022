// Statistics of the back office.
#pragma once

#include "web/context.h"

namespace controller {

void GetChartStatistic(web::Context& ctx);  // GET /kefu/chartStatistics

}  // namespace controller
