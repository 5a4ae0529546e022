// Keeps SIGPIPE from ending the process while a library writes to a socket
// whose peer has gone (OpenSSL writes with plain send(), without
// MSG_NOSIGNAL).
#pragma once

#include <signal.h>

namespace tools {

// For the life of the object SIGPIPE is blocked in this thread; one raised
// meanwhile by this thread's writes is taken away before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;  // raised before: not ours to take
};

}  // namespace tools
