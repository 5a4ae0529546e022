#include "cmd/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/exit.h"
#include "tools/dailylog.h"
#include "tools/plainlog.h"
#include "web/engine.h"
#include "ws/hub.h"

namespace cmd {
namespace {

// The handler only writes the signal's number here, which is safe in a
// handler; the main thread reads it. Whichever thread the kernel picks runs
// the handler, so no thread's signal mask matters.
int signal_pipe[2] = {-1, -1};

void noteSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: when nobody reads any more, a repeat is dropped.
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// How long the pages' sockets get for their closing handshake.
constexpr std::chrono::seconds kSocketsClose{2};

}  // namespace

void CatchStopSignals() {
  if (signal_pipe[0] >= 0) return;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    tools::LogPrintf("stop signals: pipe: {}; SIGTERM ends the server at once", std::strerror(errno));
    return;
  }
  // The reading end blocks; only the handler's end must never wait.
  ::fcntl(signal_pipe[0], F_SETFL, ::fcntl(signal_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

int WaitForStopSignal() {
  if (signal_pipe[0] < 0) {
    // Without the pipe the signals keep their default action.
    for (;;) ::pause();
  }
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(signal_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno != EINTR) {
      tools::LogPrintf("stop signals: read: {}", std::strerror(errno));
      for (;;) ::pause();
    }
  }
}

void ShutDown(app::App& app, web::Engine& server, web::Engine& health, int signal, std::chrono::seconds grace) {
  const auto started = std::chrono::steady_clock::now();
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
  // The balancer sees both ports closed and sends nothing new here.
  server.StopAccepting();
  health.StopAccepting();
  tools::LogPrintf("{}: stopping; new connections are refused, requests under way get up to {} s", name,
                   grace.count());
  app.log.Info(std::string("stopping on ") + name);

  // The pages keep their sockets meanwhile, so that what those requests push
  // (an AI answer) still reaches them.
  const std::size_t cut = server.WaitForRequests(started + grace);
  if (cut > 0) tools::LogPrintf("requests still under way after {} s, cut: {}", grace.count(), cut);

  const std::size_t closed = app.hub.GoAway(kSocketsClose);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  tools::LogPrintf("stopped after {} ms: {} WebSocket connections closed with 1001 going away", took.count(), closed);
  app.log.Info("stopped");
  ExitNow(0);
}

}  // namespace cmd
