/*
 * Runs the schema migrations for the migrate command, the server start and the installer, and
 * prints the status table. The three share migrate(), which passes say as the output callback, and
 * differ in how they treat the outcome: an exit status, the end of the process, or a bool. The
 * status path goes through showStatus instead, which loads the known migrations, reads the
 * database state, plans and prints.
 */
#include "cmd/migrate.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/exit.h"
#include "common/mysql.h"
#include "models/migrations.h"
#include "tools/plainlog.h"
#include "web/log_lines.h"

namespace cmd {
namespace {

void say(const std::string& line) { tools::LogPrintln(line); }

models::MigrateOutcome migrate(bool after_import) {
  return models::MigrateSchema(common::GetMysqlConf(), models::kMigrationsDir,
                               models::MigrateOptions{.after_import = after_import}, say);
}

// One line per version: the base schema, then what the database recorded and
// what migrations/ holds.
void printStatus(const std::vector<models::Migration>& known, const models::SchemaState& state,
                 const models::MigrationPlan& plan) {
  struct Line {
    std::string state, applied_at = "-", name;
  };
  // Keyed by version, so rows come out in order and a later assignment replaces an earlier one.
  // With files for 2 and 3 and only 2 recorded, the rows are 1 base, 2 applied, 3 pending.
  std::map<unsigned, Line> lines;
  lines[1] = {"base", "-", "import.sql"};
  for (const models::Migration& m : known) lines[m.version] = {"pending", "-", m.name};
  for (const models::AppliedMigration& a : state.applied) {
    auto it = std::find_if(known.begin(), known.end(), [&](const models::Migration& m) { return m.version == a.version; });
    // A recorded version without a file is "unknown"; one whose file has a different checksum is
    // "changed".
    const char* what = it == known.end() ? "unknown" : it->checksum == a.checksum ? "applied" : "changed";
    lines[a.version] = {what, a.applied_at, a.name};
  }
  // The highest recorded version counts, not the number of records: 2 and 4 give 4. With no
  // records it is 1, the imported base.
  unsigned version = 1;
  for (const models::AppliedMigration& a : state.applied) version = std::max(version, a.version);
  web::FlushLogs();  // the log lines queued before come first
  std::cout << fmt::format("Schema version {}, {} pending\n", version, plan.pending.size());
  std::cout << fmt::format("{:<8} {:<8} {:<19}  {}\n", "version", "state", "applied at", "name");
  for (const auto& [v, line] : lines) {
    // Four digits and five spaces fill the same nine columns as the heading's padded first field.
    std::cout << fmt::format("{:04}     {:<8} {:<19}  {}\n", v, line.state, line.applied_at, line.name);
  }
  std::cout << std::flush;
}

int showStatus() {
  std::string error;
  std::vector<models::Migration> known;
  if (!models::LoadMigrations(models::kMigrationsDir, &known, &error)) {
    say(error);
    return 1;
  }
  std::shared_ptr<models::Db> db = models::OpenMigrationDb(common::GetMysqlConf(), &error);
  models::SchemaState state;
  // The null test comes first, so a failed connection is never dereferenced; both failures share
  // the message below.
  if (!db || !models::ReadSchemaState(*db, &state, &error)) {
    say("Could not read the schema version: " + error);
    return 1;
  }
  if (!state.installed) {
    say("The database is not installed yet: run tarvo install or the web installer");
    return 1;
  }
  const models::MigrationPlan plan = models::PlanMigrations(known, state);
  // Printed before the refusal is checked, so the table is there to explain it.
  printStatus(known, state, plan);
  if (!plan.refusal.empty()) {
    say(plan.refusal);
    return 1;
  }
  return 0;
}

}  // namespace

int RunMigrate(bool status_only) {
  if (status_only) return showStatus();
  const models::MigrateOutcome out = migrate(false);
  if (!out.ok) {
    say(out.error);
    return 1;
  }
  // Here a missing installation is a failure with status 1, while MigrateAtStart only mentions it
  // and lets the server start.
  if (out.not_installed) {
    say("The database is not installed yet: run tarvo install or the web installer, which migrate as well");
    return 1;
  }
  if (out.applied.empty()) say(fmt::format("Schema version {}: nothing to apply", out.version));
  return 0;
}

void MigrateAtStart() {
  const models::MigrateOutcome out = migrate(false);
  if (!out.ok) {
    say(out.error);
    say("The server does not start while the schema is not at the version of this tarvo");
    ExitNow(1);
  }
  if (out.not_installed) say("The database is not installed yet: migrations run once the installer has run");
}

bool MigrateAfterImport() {
  const models::MigrateOutcome out = migrate(true);
  if (!out.ok) say(out.error);
  return out.ok;
}

}  // namespace cmd
