/*
 * Checks that a SigpipeBlock turns a write to a closed peer into a plain EPIPE error, and that its
 * end leaves neither a pending SIGPIPE nor a changed mask.
 */
#include "tools/sigpipe.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

bool pipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool pipeBlocked() {
  sigset_t mask;
  // With a null new set, the call only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(SigpipeBlockTest, WriteToAGonePeerNeitherKillsNorLeavesASignal) {
  // An already blocked signal would make the last check meaningless.
  ASSERT_FALSE(pipeBlocked());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  {
    tools::SigpipeBlock block;
    EXPECT_TRUE(pipeBlocked());
    // A plain write, as OpenSSL does it: without the block this ends the test process.
    EXPECT_EQ(::write(fds[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(pipePending());
  }
  EXPECT_FALSE(pipePending());
  EXPECT_FALSE(pipeBlocked());
  ::close(fds[0]);
}

}  // namespace
