#include <filesystem>
#include <mutex>

#include "models/db.h"
#include "tools/plainlog.h"

namespace models {

namespace {

// A mutex rather than std::atomic<std::shared_ptr>: the latter's load in
// libstdc++ 12 unlocks with relaxed order, so a reader may pair the old
// control block with the new pointer on a weakly ordered CPU.
std::mutex shared_mu;
std::shared_ptr<Db> shared_db;

}  // namespace

std::shared_ptr<Db> SharedDB() {
  std::lock_guard lock(shared_mu);
  return shared_db;
}

void SetSharedDB(std::shared_ptr<Db> db) {
  {
    std::lock_guard lock(shared_mu);
    shared_db.swap(db);
  }
  // The old handle, if this was its last holder, closes outside the lock.
}

void Connect(const common::Mysql& conf) {
  std::string error;
  std::shared_ptr<Db> db = Db::Open(DbOptions::From(conf), &error);
  if (!db) {
    tools::LogPrintln(error);
    throw ConnectError();
  }
  SetSharedDB(std::move(db));
}

void Connect() {
  // Without this hint a missing file only shows as an empty address.
  std::error_code ec;
  if (!std::filesystem::exists(common::MysqlConfPath(), ec)) {
    tools::LogPrintf("{} not found: write it (see config/mysql.json.example) or run scripts/run", common::MysqlConfPath());
  }
  Connect(common::GetMysqlConf());
}

std::string Execute(const std::string& sql) {
  std::shared_ptr<Db> db = SharedDB();
  if (!db) return "database not connected";
  return db->RunText(sql).error;
}

}  // namespace models
