// Schema changes after the one import.sql makes (version 1): numbered SQL
// files applied in order, each recorded in a table of its own once it ran.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql.h"
#include "models/db.h"

namespace models {

// Relative to the working directory, like import.sql and static/.
inline constexpr const char* kMigrationsDir = "migrations";
inline constexpr const char* kMigrationTable = "schema_migration";

struct Migration {
  unsigned version = 0;
  std::string name;      // the file name between the number and ".sql"
  std::string file;      // the path it was read from
  std::string checksum;  // SHA-256 of the file's bytes
  std::vector<std::string> statements;
};

// The migrations of one file's text. A ";" inside a quoted text, a quoted
// name or a comment is refused, since statements are cut at every ";";
// pieces that hold only comments are left out. False and the reason on
// refusal.
bool ParseMigration(const std::string& file, std::string_view text, Migration* out, std::string* error);

// The files "NNNN_name.sql" of `dir` in version order: versions from 2 on,
// each once and without gaps. Files that do not end in ".sql" are skipped; a
// ".sql" file with another name is refused, so that none is left out by a
// typing slip. A missing directory is an error.
bool LoadMigrations(const std::string& dir, std::vector<Migration>* out, std::string* error);

struct AppliedMigration {
  unsigned version = 0;
  std::string name;
  std::string checksum;
  std::string applied_at;  // "YYYY-MM-DD hh:mm:ss", the database's local time
};

struct SchemaState {
  // The tables of version 1 (or the migration table) exist; a schema that
  // was never installed is left alone.
  bool installed = false;
  std::vector<AppliedMigration> applied;  // by version
};

// Reads the state without changing anything; false and the reason when the
// database could not be read.
bool ReadSchemaState(Db& db, SchemaState* out, std::string* error);

struct MigrationPlan {
  std::vector<const Migration*> pending;  // by version
  // Set when the database holds a migration that `known` lacks (the schema
  // is newer than this program) or one whose file changed after it ran.
  std::string refusal;
};

MigrationPlan PlanMigrations(const std::vector<Migration>& known, const SchemaState& state);

struct MigrateOptions {
  // Right after an import of version 1: the records of earlier migrations
  // describe tables that import replaced, so they are forgotten first.
  bool after_import = false;
  // How long to wait for another process's migration to end.
  unsigned lock_wait_seconds = 3600;
};

struct MigrateOutcome {
  bool ok = false;
  std::string error;
  bool not_installed = false;
  std::vector<unsigned> applied;  // versions applied by this call
  unsigned version = 1;           // of the schema afterwards
};

// Applies the pending migrations under a database lock, so that processes
// that start together migrate once: the others wait, then find nothing left.
// `db` must hold a single connection (OpenMigrationDb), since the lock
// belongs to a session. Each line of progress goes to `say`.
MigrateOutcome Migrate(Db& db, const std::vector<Migration>& known, const MigrateOptions& options,
                       const std::function<void(const std::string&)>& say);

// One connection, kept as long as a migration may take (an index on a large
// table), without the statement log.
std::shared_ptr<Db> OpenMigrationDb(const common::Mysql& conf, std::string* error);

// LoadMigrations of `dir`, OpenMigrationDb, Migrate.
MigrateOutcome MigrateSchema(const common::Mysql& conf, const std::string& dir, const MigrateOptions& options,
                             const std::function<void(const std::string&)>& say);

}  // namespace models
