/*
 * Hands the metrics registry one callback per figure, so nothing is measured at registration and a
 * number is fetched when its callback runs. Socket figures come from the engine, agent and visitor
 * counts from the hub, dropped log lines from the log writer, and pool figures through PoolOf. The
 * callbacks hold references to engine, hub and db, so these three must outlive any rendering of
 * the metrics.
 */
#include "cmd/exported_levels.h"

#include "web/log_lines.h"

namespace cmd {

namespace {

// The pool of the moment: the web installer may replace it, and before an
// installation there is none.
models::PoolStats PoolOf(const models::Store& db) {
  // The test and the call use the same local, so a pool replaced in between cannot slip past the
  // null check.
  auto pool = db.SharedDB();
  return pool ? pool->Stats() : models::PoolStats{};
}

}  // namespace

void ExportLevels(metrics::Metrics& metrics, const web::Engine& engine, ws::Hub& hub, const models::Store& db) {
  const char* connections = "Open connections of this node by kind";
  // The four series share one name and help text and differ only in the kind label. Each callback
  // takes its own count, so values within one scrape can be moments apart.
  metrics.AddGauge("tarvo_connections", connections, {{"kind", "http"}},
                   [&engine] { return static_cast<double>(engine.Counts().http_connections); });
  metrics.AddGauge("tarvo_connections", connections, {{"kind", "agent"}},
                   [&hub] { return static_cast<double>(hub.HeldHere().agents); });
  metrics.AddGauge("tarvo_connections", connections, {{"kind", "visitor"}},
                   [&hub] { return static_cast<double>(hub.HeldHere().visitors); });
  metrics.AddGauge("tarvo_connections", connections, {{"kind", "websocket"}},
                   [&engine] { return static_cast<double>(engine.Counts().ws_connections); });
  metrics.AddCounter("tarvo_ws_closed_slow_total",
                     "WebSockets closed because they read too slowly (a full send queue or a missed write deadline)",
                     {}, [&engine] { return static_cast<double>(engine.Counts().ws_closed_slow); });
  metrics.AddCounter("tarvo_ws_pushes_dropped_total", "Frames not sent because their socket was closing or too slow",
                     {}, [&engine] { return static_cast<double>(engine.Counts().ws_sends_refused); });

  // Captures nothing, as the count belongs to the process and not to an engine.
  metrics.AddCounter("tarvo_log_lines_dropped_total", "Log lines dropped because the log writer fell behind", {},
                     [] { return static_cast<double>(web::DroppedLogLines()); });

  // Both numbers come from one snapshot: 10 open and 7 idle give 3 in use. The idle gauge below
  // takes another, so the two need not add up exactly.
  metrics.AddGauge("tarvo_db_connections", "Connections of the database pool by state", {{"state", "in_use"}}, [&db] {
    auto s = PoolOf(db);
    return static_cast<double>(s.open - s.idle);
  });
  metrics.AddGauge("tarvo_db_connections", "Connections of the database pool by state", {{"state", "idle"}},
                   [&db] { return static_cast<double>(PoolOf(db).idle); });
  metrics.AddGauge("tarvo_db_waiting", "Statements waiting for a free database connection", {},
                   [&db] { return static_cast<double>(PoolOf(db).waiting); });
  metrics.AddCounter("tarvo_db_dial_failures_total", "Database connections that could not be made", {},
                     [&db] { return static_cast<double>(PoolOf(db).dial_failures); });
}

}  // namespace cmd
