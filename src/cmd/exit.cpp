#include "cmd/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace cmd {

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace cmd
