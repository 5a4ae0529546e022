/*
 * Opens a database pool from given or configured settings, places it in the Store, and runs text
 * statements on it.
 */
#include <filesystem>

#include "models/db.h"
#include "models/store.h"
#include "tools/plainlog.h"

namespace models {

void Connect(Store& db, const common::Mysql& conf) {
  std::string error;
  std::shared_ptr<Db> pool = Db::Open(DbOptions::From(conf), &error);
  if (!pool) {
    tools::LogPrintln(error);
    throw ConnectError();
  }
  // Reached only with an opened pool, so a failed connect leaves the Store's pool as it was.
  db.SetSharedDB(std::move(pool));
}

void Connect(Store& db) {
  // Without this hint a missing file only shows as an empty address.
  std::error_code ec;
  if (!std::filesystem::exists(common::MysqlConfPath(), ec)) {
    tools::LogPrintf("{} not found: write it (see config/mysql.json.example) or run scripts/run", common::MysqlConfPath());
  }
  Connect(db, common::GetMysqlConf());
}

std::string Execute(Store& db, const std::string& sql) {
  // This reference keeps the pool alive while the statement runs.
  std::shared_ptr<Db> pool = db.SharedDB();
  if (!pool) return "database not connected";
  return pool->RunText(sql).error;
}

}  // namespace models
