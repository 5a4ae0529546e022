#include "cmd/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "web/log_lines.h"

namespace cmd {

void ExitNow(int status) {
  // Lines queued for the log writer are written before the end.
  web::FlushLogs();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace cmd
