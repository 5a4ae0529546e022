/*
 * Blocks SIGPIPE for this thread and, on the way out, consumes one that arrived meanwhile, since
 * restoring the old mask would otherwise deliver it.
 */
#include "tools/sigpipe.h"

#include <pthread.h>
#include <time.h>

namespace tools {

namespace {

bool pipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  was_pending_ = pipePending();
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_ && pipePending()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A zero timeout makes the call a poll that does not sleep.
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace tools
