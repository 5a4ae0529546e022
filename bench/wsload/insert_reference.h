// The chat message INSERT run straight against MariaDB, the yardstick of the
// message benchmark: what the database alone allows at a given concurrency.
#pragma once

#include <string>
#include <vector>

#include "wsload/measure.h"

struct st_mysql;
struct st_mysql_stmt;

namespace wsload {

// One connection with the server's message INSERT prepared on it. Server and
// account come from TARVO_DB_HOST/PORT/USER/PASSWORD. Not thread-safe.
class MessageInserter {
 public:
  explicit MessageInserter(const std::string& schema);
  ~MessageInserter();
  MessageInserter(const MessageInserter&) = delete;
  MessageInserter& operator=(const MessageInserter&) = delete;

  // Empty while the connection and its statement are usable.
  const std::string& Error() const { return error_; }
  bool Insert(const std::string& kefu, const std::string& visitor, const std::string& content);

 private:
  st_mysql* db_ = nullptr;
  st_mysql_stmt* stmt_ = nullptr;
  bool ready_ = false;
  std::string error_;
};

// Runs for `seconds` from `concurrency` threads, each with its own inserter,
// and prints the rate and latencies as RESULT lines, and what the `watched`
// processes (the database) spent per row.
int RunInsertReference(const std::string& schema, int concurrency, double seconds, const std::vector<Watched>& watched);

}  // namespace wsload
