#pragma once

#include <string>
#include <vector>

#include "cmd/application.h"

namespace cmd {

struct ServerFlags {
  std::string port = "8081";  // text, not checked
  bool daemon = false;
};

// Starts the HTTP service and serves until the process is ended. `args` is
// the whole command line, which daemon mode runs again. Returns only the
// status of a start that could not serve.
int RunServer(Application& application, const ServerFlags& flags, const std::vector<std::string>& args);

}  // namespace cmd
