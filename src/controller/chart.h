// Statistics of the back office.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace controller {

void GetStatistics(app::App& app, web::Context& ctx);      // GET /statistics
void GetChartStatistic(app::App& app, web::Context& ctx);  // GET /kefu/chartStatistics

}  // namespace controller
