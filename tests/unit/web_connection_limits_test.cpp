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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "web/engine.h"
#include "web/wsconn.h"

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

  // Reads until `text` has come (true) or 5 s passed or the server closed.
  bool ReadUntil(const std::string& text, std::string* read = nullptr) {
    std::string own;
    std::string& got = read ? *read : own;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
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

// Holds `count` connections to `port` in a child process, so that only the
// server's descriptors count against this process's limit. Each sends
// `first_bytes` (maybe none) and then nothing more. They come from 127.0.0.2
// on, a hundred from each, so that the cap per address is not what stops them.
pid_t HoldConnections(unsigned short port, int count, const std::string& first_bytes, const rlimit& child_limit) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    // The server's sockets are not to live on here when it closes them.
    for (int fd = 3; fd < 400; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &child_limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000001 + 1 + i / 100);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && !first_bytes.empty()) {
        (void)!::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
      }
    }
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char one = 0;
  bool held = child > 0 && ::read(ready[0], &one, 1) == 1;
  ::close(ready[0]);
  return held ? child : -1;
}

// The process's descriptor limit lowered to 400 while a test runs: a main
// engine whose ceiling is at 200 and a health engine with a small reserve.
class FullMainPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit small = saved_;
    small.rlim_cur = 400;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    main_ = StartEngine({.io_threads = 1, .worker_threads = 1, .descriptor_reserve = 200});
    health_ = StartEngine({.io_threads = 1, .worker_threads = 1, .descriptor_reserve = 20});
    port_ = main_->BoundPort();
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    main_->Stop();
    health_->Stop();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  void Flood(const std::string& first_bytes) {
    child_ = HoldConnections(port_, 600, first_bytes, saved_);
    ASSERT_GT(child_, 0);
    std::this_thread::sleep_for(300ms);
    Client probe(health_->BoundPort(), "127.0.0.9");
    EXPECT_NE(probe.Ask(kRequest).find("hello"), std::string::npos) << "the health port";
  }

  // Once the flood is gone, the main port serves again.
  void EndFlood() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
      std::this_thread::sleep_for(100ms);
      Client later(port_, "127.0.0.9");
      served = later.Ask(kRequest).find("hello") != std::string::npos;
    }
    EXPECT_TRUE(served);
  }

  rlimit saved_{};
  std::unique_ptr<web::Engine> main_;
  std::unique_ptr<web::Engine> health_;
  unsigned short port_ = 0;
  pid_t child_ = -1;
};

TEST_F(FullMainPort, TheOldestWaitingConnectionsMakeRoomForANewRequest) {
  // Older than the flood: one that never sent a byte, one kept alive after
  // its request, and one in the middle of its request.
  Client silent(port_, "127.0.0.10");
  Client kept(port_, "127.0.0.11");
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.ReadUntil("hello"));
  Client busy(port_, "127.0.0.12");
  ASSERT_TRUE(busy.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);

  Flood("");
  {
    Client fresh(port_, "127.0.0.9");
    EXPECT_NE(fresh.Ask(kRequest).find("hello"), std::string::npos) << "a new request at the limit";
  }
  EXPECT_TRUE(silent.ClosedWithin(2s));
  EXPECT_TRUE(kept.ClosedWithin(2s));
  EXPECT_NE(busy.Ask("Connection: close\r\n\r\n").find("hello"), std::string::npos) << "the request under way";
  EndFlood();
}

TEST_F(FullMainPort, WithNoConnectionWaitingTheReserveIsKept) {
  // Each of these has begun a request: none may be taken for idle.
  Flood("GET /hello HTTP/1.1\r\n");
  Client refused(port_, "127.0.0.9");
  EXPECT_TRUE(refused.ClosedWithin(2s));
  EndFlood();
}

// The status of a WebSocket handshake from `local` (101 when upgraded); the
// upgraded connection goes to `held`.
int OpenSocket(unsigned short port, const char* local, const std::string& forwarded_for,
               std::vector<std::unique_ptr<Client>>& held) {
  auto client = std::make_unique<Client>(port, local);
  std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!forwarded_for.empty()) handshake += "X-Forwarded-For: " + forwarded_for + "\r\n";
  std::string head;
  if (!client->Send(handshake + "\r\n") || !client->ReadUntil("\r\n\r\n", &head)) return 0;
  const int status = std::atoi(head.substr(head.find(' ') + 1).c_str());
  if (status == 101) held.push_back(std::move(client));
  return status;
}

TEST(ConnectionLimits, UpgradedConnectionsAreCappedPerClientAddress) {
  auto engine = std::make_unique<web::Engine>(
      web::EngineOptions{.io_threads = 1, .worker_threads = 4, .upgraded_per_address = 2, .request_log = false});
  engine->SetTrustedProxies({"127.0.0.5"});
  std::atomic<int> upgraded{0};
  engine->GET("/ws", [&upgraded](web::Context& c) {
    if (auto conn = c.UpgradeWebSocket()) {
      conn->Run([](std::string) {});
      ++upgraded;
    }
  });
  std::string error;
  ASSERT_TRUE(engine->Listen("127.0.0.1", "0", &error)) << error;
  engine->Start();
  const unsigned short port = engine->BoundPort();
  std::vector<std::unique_ptr<Client>> held;

  struct Case {
    const char* local;
    const char* forwarded_for;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.2", "", 101},
      {"127.0.0.2", "", 101},
      {"127.0.0.2", "", 429},
      // Headers of an untrusted peer change nothing.
      {"127.0.0.2", "198.18.0.9", 429},
      {"127.0.0.3", "", 101},
      // Behind a trusted proxy each forwarded address has its own share.
      {"127.0.0.5", "198.18.0.1", 101},
      {"127.0.0.5", "198.18.0.1", 101},
      {"127.0.0.5", "198.18.0.1", 429},
      {"127.0.0.5", "198.18.0.2", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " for " + c.forwarded_for);
    EXPECT_EQ(OpenSocket(port, c.local, c.forwarded_for, held), c.status);
  }

  // An ended connection gives its place back.
  held.erase(held.begin());
  int status = 0;
  for (int i = 0; i < 50 && status != 101; ++i) {
    std::this_thread::sleep_for(50ms);
    status = OpenSocket(port, "127.0.0.2", "", held);
  }
  EXPECT_EQ(status, 101);
  // A handler still in its upgrade would wait for ever on a stopped engine.
  for (int i = 0; i < 100 && upgraded < 7; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(upgraded, 7);
  engine->Stop();
}

}  // namespace
