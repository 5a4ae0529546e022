// Bringing the database schema to the version of this program.
#pragma once

namespace cmd {

// `tarvo migrate`: applies the pending migrations of migrations/; with
// `status_only`, lists the applied and pending ones and changes nothing.
// Returns the exit status.
int RunMigrate(bool status_only);

// At the start of `tarvo server`: migrates, or ends the process with status 1
// when that fails or the schema is newer than this program. A schema that is
// not installed yet is left to the installers.
void MigrateAtStart();

// After an installer's import of version 1. False when it failed (already
// written to the plain process log).
bool MigrateAfterImport();

}  // namespace cmd
