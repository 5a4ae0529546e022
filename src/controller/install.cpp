#include "controller/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/mysql.h"
#include "controller/answer.h"
#include "models/configs.h"
#include "models/db.h"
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
// second request waits and then finds the lock file.
std::mutex installer_mu;

// Written readable by the owner only, like every file the installer leaves.
void WriteLockFile() {
  int fd = ::open(kLockFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    tools::LogPrintf("open {}: {}", kLockFile, std::strerror(errno));
    return;
  }
  if (::write(fd, kLockText.data(), kLockText.size()) != static_cast<ssize_t>(kLockText.size())) {
    tools::LogPrintf("write {}: {}", kLockFile, std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

bool install(std::string* error) {
  if (!tools::IsFileExist(common::MysqlConfPath()).ok || !tools::IsFileExist(kImportFile).ok) {
    *error = "config/mysql.json 数据库配置文件或者数据库文件tarvo.sql不存在";
    return false;
  }
  const std::optional<std::string> sql = tools::ReadRegularFile(kImportFile);
  if (!sql) {
    *error = std::string("read ") + kImportFile + ": " + std::strerror(errno);
    return false;
  }

  std::string_view rest = *sql;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string piece(rest.substr(0, bar));
    if (!piece.empty()) {
      const std::string failure = models::Execute(piece);
      // The seed rows carry password digests, which no log may show.
      const std::string shown = models::RenderTextStatement(piece);
      if (failure.empty()) {
        tools::LogPrintf("{} \t success!", shown);
      } else {
        tools::LogPrintf("{} {} \t failed!", shown, failure);
      }
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return true;
}

void PostInstall(web::Context& ctx) {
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
      tools::Logger().Error(error);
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
  models::Connect(conf);
  WriteLockFile();

  std::string error;
  const bool ran = install(&error);
  models::ReloadLoadedConfigs();
  Answer(ctx, 200, ran ? "安装成功" : error);
}

}  // namespace controller
