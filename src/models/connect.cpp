#include <atomic>

#include "models/db.h"
#include "tools/plainlog.h"

namespace models {

namespace {

std::atomic<std::shared_ptr<Db>>& Shared() {
  static std::atomic<std::shared_ptr<Db>> db;
  return db;
}

}  // namespace

std::shared_ptr<Db> SharedDB() { return Shared().load(); }

void SetSharedDB(std::shared_ptr<Db> db) { Shared().exchange(std::move(db)); }

void Connect(const common::Mysql& conf) {
  std::string error;
  std::shared_ptr<Db> db = Db::Open(DbOptions::From(conf), &error);
  if (!db) {
    tools::LogPrintln(error);
    throw ConnectError();
  }
  SetSharedDB(std::move(db));
}

void Connect() { Connect(common::GetMysqlConf()); }

std::string Execute(const std::string& sql) {
  std::shared_ptr<Db> db = SharedDB();
  if (!db) return "database not connected";
  return db->RunText(sql).error;
}

}  // namespace models
