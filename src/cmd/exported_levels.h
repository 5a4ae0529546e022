// What GET /metrics reads from its owners at each scrape: sockets, the hub's
// connections, the database pool.
#pragma once

#include "metrics/metrics.h"
#include "models/store.h"
#include "web/engine.h"
#include "ws/hub.h"

namespace cmd {

void ExportLevels(metrics::Metrics& metrics, const web::Engine& engine, ws::Hub& hub, const models::Store& db);

}  // namespace cmd
