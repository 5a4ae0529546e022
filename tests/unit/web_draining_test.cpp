// An engine that stops accepting: what is under way finishes, nothing new
// comes in, and the wait for the requests ends at its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/answer_later.h"
#include "web/asio.h"
#include "web/engine.h"
#include "web/wsconn.h"

namespace {

namespace http = web::http;
namespace net = web::net;
using web::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client connection that writes bytes as given and reads one answer.
struct Client {
  net::io_context ioc;
  tcp::socket socket{ioc};
  web::beast::flat_buffer buffer;

  explicit Client(unsigned short port) { socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }
  void Write(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }
  http::response<http::string_body> Read() {
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class Draining : public ::testing::Test {
 protected:
  Draining() {
    // /slow?ms=N answers 202 N milliseconds after its handler ran.
    engine_.GET("/slow", [this](web::Context& c) {
      std::lock_guard lock(mu_);
      later_.push_back(testsupport::AnswerLater(c.Defer(), std::chrono::milliseconds(std::stoi(c.Query("ms"))), 202,
                                                "later"));
      started_.notify_all();
    });
    engine_.GET("/now", [](web::Context& c) { c.String(200, "now"); });
    engine_.GET("/ws", [](web::Context& c) {
      if (auto conn = c.UpgradeWebSocket()) conn->Run([](std::string) {});
    });
    std::string error;
    EXPECT_TRUE(engine_.Listen("127.0.0.1", "0", &error)) << error;
    engine_.Start();
    port_ = engine_.BoundPort();
  }

  ~Draining() override {
    for (auto& t : later_) t.join();
    engine_.Stop();
  }

  void WaitForHandlers(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(started_.wait_for(lock, 5s, [&] { return later_.size() >= n; }));
  }

  web::Engine engine_{web::EngineOptions{.io_threads = 2, .worker_threads = 4}};
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable started_;
  std::vector<std::thread> later_;
};

TEST_F(Draining, RequestsUnderWayFinishNewConnectionsAreRefusedAndTheWaitEndsAtItsDeadline) {
  Client idle(port_);  // served once, then kept alive
  idle.Write(get("/now"));
  EXPECT_TRUE(idle.Read().keep_alive());
  Client handshake(port_);
  Client quick(port_), slow(port_);
  quick.Write(get("/slow?ms=300"));
  slow.Write(get("/slow?ms=1500"));
  WaitForHandlers(2);
  Client partial(port_);  // a header still arriving is not waited for, but served
  partial.Write("GET /now HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);

  const auto stop = Clock::now();
  engine_.StopAccepting();
  {
    net::io_context ioc;
    tcp::socket late(ioc);
    web::beast::error_code ec;
    late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    EXPECT_EQ(ec, net::error::connection_refused);
  }

  // The deadline comes first: the slow request is left.
  EXPECT_EQ(engine_.WaitForRequests(stop + 700ms), 1u);
  EXPECT_GE(Clock::now() - stop, 650ms);
  auto answered = quick.Read();
  EXPECT_EQ(answered.result_int(), 202);
  EXPECT_EQ(answered.body(), "later");
  EXPECT_FALSE(answered.keep_alive()) << "an answer while draining closes its connection";

  partial.Write("Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(partial.Read().result_int(), 200);
  // Connections that were open go on being served, and closed after.
  idle.Write(get("/now"));
  auto again = idle.Read();
  EXPECT_EQ(again.body(), "now");
  EXPECT_FALSE(again.keep_alive());
  handshake.Write(get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  EXPECT_EQ(handshake.Read().result_int(), 503);

  EXPECT_EQ(engine_.WaitForRequests(stop + 5s), 0u);
  const auto drained = Clock::now() - stop;
  EXPECT_GE(drained, 1300ms);
  EXPECT_LT(drained, 3s) << "the wait ends with the last answer, not at its deadline";
  auto last = slow.Read();
  EXPECT_EQ(last.result_int(), 202);
  EXPECT_FALSE(last.keep_alive());
}

}  // namespace
