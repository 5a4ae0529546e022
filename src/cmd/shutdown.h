// The orderly end of a serving process, on SIGTERM or SIGINT.
#pragma once

#include <chrono>

#include "app/app.h"

namespace web {
class Engine;
}

namespace cmd {

// From here on SIGTERM and SIGINT no longer end the process: each is noted
// for WaitForStopSignal. Repeats while the server stops change nothing (in
// daemon mode the worker hears `stop` and its supervisor both).
void CatchStopSignals();
// Blocks until SIGTERM or SIGINT arrived; its number.
int WaitForStopSignal();

// Stops taking connections on both listeners, waits up to `grace` for the
// requests under way, lets the hub close every WebSocket with 1001 "going
// away", then flushes the logs and exits with status 0.
[[noreturn]] void ShutDown(app::App& app, web::Engine& server, web::Engine& health, int signal,
                           std::chrono::seconds grace);

}  // namespace cmd
