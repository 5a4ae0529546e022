/*
 * Fills the database from import.sql, brings it up to date with the migrations and then writes the
 * lock file that blocks a second run. The steps run strictly in that order, and the first failure
 * logs its cause and returns 1. Nothing executed before a failure is undone here. Because the lock
 * comes last, a failed import or migration leaves none behind.
 */
#include "cmd/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cmd/migrate.h"
#include "models/db.h"
#include "models/sqltext.h"
#include "tools/file.h"
#include "tools/plainlog.h"

namespace cmd {
namespace {

// Both paths are relative, so the command depends on the directory it is started in.
constexpr const char* kLockFile = "./install.lock";
constexpr const char* kImportFile = "import.sql";
constexpr std::string_view kLockText = "tarvo live chat installation complete";

bool readWhole(const char* path, std::string* out, std::string* error) {
  // Cleared first, so a value left by an earlier call is not reported as the cause. A failure that
  // leaves errno at 0 is described as "not a regular file".
  errno = 0;
  std::optional<std::string> content = tools::ReadRegularFile(path);
  if (!content) {
    *error = fmt::format("read {}: {}", path, errno != 0 ? std::strerror(errno) : "not a regular file");
    return false;
  }
  *out = std::move(*content);
  return true;
}

}  // namespace

int RunInstall(Application& application) {
  if (!tools::IsFileNotExist(kLockFile).ok) {
    tools::LogPrintln("Please remove ./install.lock file to reinstall");
    return 1;
  }
  if (!tools::IsFileExist(kImportFile).ok) {
    tools::LogPrintln("Configuration file config/mysql.json or database import file import.sql not found");
    return 1;
  }

  std::string sql, error;
  // The whole file is in memory before the first statement runs, so a read error leaves the
  // database untouched.
  if (!readWhole(kImportFile, &sql, &error)) {
    tools::LogPrintf("Failed to read SQL file {}: {}\n", kImportFile, error);
    return 1;
  }
  for (const std::string& statement : models::SplitSqlStatements(sql)) {
    // An empty return value means success.
    error = models::Execute(application.db, statement);
    // The seed rows carry password digests, which no log may show.
    const std::string shown = models::RenderTextStatement(statement);
    if (!error.empty()) {
      tools::LogPrintf("SQL execution failed: {}\nError: {}\n", shown, error);
      tools::LogPrintln("Database initialization failed - please check SQL statements");
      return 1;
    }
    tools::LogPrintf("Executed successfully: {}\n", shown);
  }
  // Must follow the import, since the migrations build on the schema it creates.
  if (!MigrateAfterImport()) {
    tools::LogPrintln("Database initialization failed - the schema migrations did not complete");
    return 1;
  }

  int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) {
    tools::LogPrintf("Failed to create lock file: open {}: {}\n", kLockFile, std::strerror(errno));
    return 1;
  }
  ssize_t written = ::write(fd, kLockText.data(), kLockText.size());
  // A short write counts as failure too, but sets no errno, hence the separate text for it below.
  if (written != static_cast<ssize_t>(kLockText.size())) {
    tools::LogPrintf("Failed to write lock file: write {}: {}\n", kLockFile,
                     written < 0 ? std::strerror(errno) : "short write");
    ::close(fd);
    return 1;
  }
  tools::LogPrintln("Database initialization completed successfully");
  ::close(fd);
  return 0;
}

}  // namespace cmd
