// The chat message INSERT run straight against MariaDB, the yardstick of the
// message benchmark: what the database alone allows at a given concurrency.
#pragma once

#include <string>

namespace wsload {

// Runs for `seconds` from `concurrency` threads, each on its own connection
// with one prepared statement, and prints the rate and latencies as RESULT
// lines. Server and account come from TARVO_DB_HOST/PORT/USER/PASSWORD.
int RunInsertReference(const std::string& schema, int concurrency, double seconds);

}  // namespace wsload
