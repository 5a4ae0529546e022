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
  tools::Logger().Flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace cmd
