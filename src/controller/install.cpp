#include "controller/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "common/mysql.h"
#include "controller/answer.h"
#include "models/configs.h"
#include "models/db.h"
#include "models/migrations.h"
#include "models/sqltext.h"
#include "tools/dailylog.h"
#include "tools/file.h"
#include "tools/plainlog.h"

namespace controller {

namespace {

constexpr const char* kLockFile = "./install.lock";
constexpr std::string_view kLockText = "tarvo live chat";
constexpr const char* kImportFile = "config/tarvo.sql";

// One installer at a time, from the lock-file test to the answer, so that a
// second request waits and then finds the lock file (or, after a failed
// import, runs it again).
std::mutex installer_mu;

// Written readable by the owner only, like every file the installer leaves.
// The reason when the file could not be created, and the system is not
// marked installed; a short write still leaves the file, whose existence
// alone marks it.
std::string WriteLockFile() {
  int fd = ::open(kLockFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("open {}: {}", kLockFile, std::strerror(errno));
  if (::write(fd, kLockText.data(), kLockText.size()) != static_cast<ssize_t>(kLockText.size())) {
    tools::LogPrintf("write {}: {}", kLockFile, std::strerror(errno));
  }
  ::close(fd);
  return "";
}

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// 1 for the first line of `text`.
std::size_t LineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The import made version 1 of the schema; the migrations bring it to this
// program's version. The reason on failure, "" on success.
std::string migrateAfterImport(const common::Mysql& conf) {
  const models::MigrateOutcome out = models::MigrateSchema(
      conf, models::kMigrationsDir, models::MigrateOptions{.after_import = true},
      [](const std::string& line) { tools::LogPrintln(line); });
  if (!out.ok) tools::LogPrintln(out.error);
  return out.ok ? "" : out.error;
}

}  // namespace

ImportOutcome install(models::Store& db, std::string* error) {
  if (!tools::IsFileExist(common::MysqlConfPath()).ok || !tools::IsFileExist(kImportFile).ok) {
    *error = "config/mysql.json 数据库配置文件或者数据库文件tarvo.sql不存在";
    return ImportOutcome::kNotStarted;
  }
  const std::optional<std::string> sql = tools::ReadRegularFile(kImportFile);
  if (!sql) {
    *error = std::string("read ") + kImportFile + ": " + std::strerror(errno);
    return ImportOutcome::kNotStarted;
  }

  const std::string_view text = *sql;
  int number = 0;
  for (std::size_t from = 0;;) {
    const std::size_t bar = text.find('|', from);
    const std::string_view piece = text.substr(from, bar == std::string_view::npos ? bar : bar - from);
    // A blank piece (such as the line feed an editor leaves after the last
    // "|") is no statement: the database would refuse it as empty.
    if (!IsBlank(piece)) {
      ++number;
      const std::string statement(piece);
      // The seed rows carry password digests, which no log may show, nor the
      // database's error text that quotes them.
      const std::string shown = models::RenderTextStatement(statement);
      const std::string failure = models::RenderTextStatement(models::Execute(db, statement));
      if (!failure.empty()) {
        tools::LogPrintf("{} {} \t failed!", shown, failure);
        const std::size_t line = LineAt(text, from + piece.find_first_not_of(" \t\r\n\f\v"));
        *error = fmt::format("导入失败:{}第{}条语句(第{}行)出错:{}", kImportFile, number, line, failure);
        return ImportOutcome::kStatementFailed;
      }
      tools::LogPrintf("{} \t success!", shown);
    }
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return ImportOutcome::kDone;
}

void PostInstall(app::App& app, web::Context& ctx) {
  std::lock_guard lock(installer_mu);
  if (!tools::IsFileNotExist(kLockFile).ok) return Answer(ctx, 400, "系统已经安装过了");

  common::Mysql conf;
  conf.Server = ctx.PostForm("server");
  conf.Port = ctx.PostForm("port");
  conf.Database = ctx.PostForm("database");
  conf.Username = ctx.PostForm("username");
  conf.Password = ctx.PostForm("password");

  {
    models::DbOptions options = models::DbOptions::From(conf);
    options.log_statements = false;
    std::string error;
    if (!models::Db::Open(std::move(options), &error)) {
      tools::LogPrintln(error);
      app.log.Error(error);
      return Answer(ctx, 400, "数据库连接失败:" + error);
    }
  }  // the test connection closes here

  if (!tools::IsFileExist(common::ConfigDir).ok && ::mkdir(common::ConfigDir, 0700) != 0) {
    tools::LogPrintf("mkdir {}: {}", common::ConfigDir, std::strerror(errno));
  }
  if (std::string error = common::WriteMysqlConf(conf, common::MysqlConfPath()); !error.empty()) {
    tools::LogPrintln(error);
  }
  // The settings just tested, even when the file could not be written. A
  // failure throws: the request ends with 500 and an empty body, no lock file
  // is written, and the installer can be called again.
  models::Connect(app.db, conf);

  std::string error;
  const ImportOutcome outcome = install(app.db, &error);
  models::ReloadLoadedConfigs(app.db);
  switch (outcome) {
    case ImportOutcome::kDone:
      if (std::string failure = migrateAfterImport(conf); !failure.empty()) {
        return Answer(ctx, 500, "数据库迁移失败:" + failure);
      }
      if (std::string failure = WriteLockFile(); !failure.empty()) {
        tools::LogPrintln(failure);
        return Answer(ctx, 500, "安装标记写入失败:" + failure);
      }
      return Answer(ctx, 200, "安装成功");
    case ImportOutcome::kNotStarted:
      return Answer(ctx, 200, error);
    case ImportOutcome::kStatementFailed:
      return Answer(ctx, 500, error);
  }
}

}  // namespace controller
