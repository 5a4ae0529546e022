// The web installer: database settings from a form, then the schema import.
#pragma once

#include <string>

#include "app/app.h"
#include "models/store.h"
#include "web/context.h"

namespace controller {

// POST /install with the form fields server, port, database, username and
// password. Works once: ./install.lock, written after a complete import and
// the schema migrations that follow it, refuses every later call; a failed
// import or migration leaves none, so it can run again.
void PostInstall(app::App& app, web::Context& ctx);

enum class ImportOutcome {
  kDone,
  kNotStarted,        // the settings or the SQL file missing, or unreadable
  kStatementFailed,   // stopped at the first statement the database refused
};

// Runs config/tarvo.sql, statements separated by "|", on the shared handle.
// The reason goes to `error` unless the outcome is kDone.
ImportOutcome install(models::Store& db, std::string* error);

}  // namespace controller
