// Statistics of the back office.
#pragma once

#include "web/context.h"

namespace controller {

void GetStatistics(web::Context& ctx);      // GET /statistics
void GetChartStatistic(web::Context& ctx);  // GET /kefu/chartStatistics

}  // namespace controller
