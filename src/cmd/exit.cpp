#include "cmd/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "tools/dailylog.h"
#include "web/log_lines.h"

namespace cmd {

void ExitNow(int status) {
  // Lines handed to a log's writing thread are written before the end.
  web::FlushStdoutLines();
  // Through the daily log's own accessor, not the application: a signal
  // handler and the start-up steps end the process with no App at hand.
  tools::Logger().Flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace cmd
