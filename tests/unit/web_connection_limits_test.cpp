// What one client can hold of a server: slow requests end at their deadline,
// idle connections of one address are capped, and descriptors are kept in
// reserve so that a second listener (the health port) still answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web/engine.h"

namespace {

using namespace std::chrono_literals;

// A blocking client socket from `local` (any address of 127/8) to `port`.
class Client {
 public:
  Client(unsigned short port, const char* local = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // True when the server closed (or reset) the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  // The answer to one request, read until the server closes.
  std::string Ask(const std::string& request) {
    if (!Send(request)) return {};
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kRequest = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::unique_ptr<web::Engine> StartEngine(web::EngineOptions options) {
  auto engine = std::make_unique<web::Engine>(options);
  engine->GET("/hello", [](web::Context& c) { c.String(200, "hello"); });
  engine->POST("/hello", [](web::Context& c) { c.String(200, "hello"); });
  std::string error;
  EXPECT_TRUE(engine->Listen("127.0.0.1", "0", &error)) << error;
  engine->Start();
  return engine;
}

TEST(ConnectionLimits, ATrickleEndsAtTheRequestDeadline) {
  auto engine = StartEngine({.io_threads = 1, .worker_threads = 1, .request_timeout = 600ms, .min_rate = 1000});
  struct Case {
    const char* what;
    std::string head;  // sent at once; then one byte every 100 ms
    char trickle;
  };
  const Case cases[] = {
      {"a header", "GET /hello HTTP/1.1\r\nHost: x\r\n", 'X'},
      {"a body", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 'b'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(engine->BoundPort());
    ASSERT_TRUE(client.Send(c.head));
    // Every byte used to re-arm the idle timer, so this went on for ever.
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
      client.Send(std::string(1, c.trickle));
      closed = client.ClosedWithin(100ms);
    }
    EXPECT_TRUE(closed);
  }
  // A request that arrives at once is served.
  Client client(engine->BoundPort());
  EXPECT_NE(client.Ask(kRequest).find("hello"), std::string::npos);
}

TEST(ConnectionLimits, IdleConnectionsOfOneAddressAreCapped) {
  auto engine = StartEngine({.io_threads = 1, .worker_threads = 1, .pending_per_address = 3});
  const unsigned short port = engine->BoundPort();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port));
  std::this_thread::sleep_for(100ms);  // accepted in order
  Client over(port);
  EXPECT_TRUE(over.ClosedWithin(2s));

  // Another address is not affected.
  Client other(port, "127.0.0.2");
  EXPECT_NE(other.Ask(kRequest).find("hello"), std::string::npos);

  // A connection that sent its request no longer counts.
  EXPECT_NE(idle[0]->Ask(kRequest).find("hello"), std::string::npos);
  Client again(port);
  EXPECT_NE(again.Ask(kRequest).find("hello"), std::string::npos);
}

// The connections are held by a child process, so that only the server's
// descriptors count against this process's limit.
TEST(ConnectionLimits, AFullMainPortLeavesTheHealthPortAnswering) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);

  auto main = StartEngine({.io_threads = 1, .worker_threads = 1, .descriptor_reserve = 200});
  auto health = StartEngine({.io_threads = 1, .worker_threads = 1, .descriptor_reserve = 20});
  const unsigned short port = main->BoundPort();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < 600; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Spread over several addresses so that the cap per address is not what stops them.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000001 + 1 + i / 100);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(300ms);

  {
    Client probe(health->BoundPort(), "127.0.0.9");
    EXPECT_NE(probe.Ask(kRequest).find("hello"), std::string::npos);
  }
  {
    Client refused(port, "127.0.0.9");
    EXPECT_TRUE(refused.ClosedWithin(2s));
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(100ms);
    Client later(port, "127.0.0.9");
    served = later.Ask(kRequest).find("hello") != std::string::npos;
  }
  EXPECT_TRUE(served);
  main->Stop();
  health->Stop();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
