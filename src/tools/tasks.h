// Side effects that need not delay an answer (mail alerts, automatic replies,
// presence notices) run here: a small pool of threads of its own, never the
// request workers and never a thread per task. Waits are timers, not sleeping
// threads, so a thousand pending "reply in one second" tasks cost no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tools {

// Runs `task` on the background pool as soon as a thread is free. An
// exception thrown by the task is written to the plain process log.
void Go(std::function<void()> task);

// Runs `task` on the background pool once `delay` has passed.
void GoAfter(std::chrono::milliseconds delay, std::function<void()> task);

// Tasks queued or running now (for tests and benchmarks).
std::size_t BackgroundPending();

}  // namespace tools
