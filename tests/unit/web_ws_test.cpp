// WebSocket writes: many writers at once, a peer that stops reading, and a
// close that meets a broken frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/engine.h"
#include "web/wsconn.h"

namespace {

namespace net = web::net;
using web::tcp;

class WsWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<web::Engine>(web::EngineOptions{
        .io_threads = 2, .worker_threads = 8, .ws_write_timeout = std::chrono::seconds(1), .request_log = false});
    engine_->GET("/ws", [this](web::Context& c) {
      auto conn = c.UpgradeWebSocket();
      if (!conn) return;
      conn->OnEnded([this] { closed_.set_value(); });
      conn->Run([](std::string) {});
      accepted_.set_value(conn);
    });
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", "0", &error)) << error;
    engine_->Start();
  }
  // The engine goes first: its workers may still be reporting a connection's
  // end to closed_, which is destroyed before engine_ otherwise.
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
  }

  std::unique_ptr<web::websocket::stream<tcp::socket>> Connect() {
    auto ws = std::make_unique<web::websocket::stream<tcp::socket>>(ioc_);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), engine_->BoundPort()));
    ws->handshake("127.0.0.1", "/ws");
    return ws;
  }

  std::shared_ptr<web::WsConn> Accepted() {
    auto f = accepted_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return f.get();
  }

  net::io_context ioc_;
  std::unique_ptr<web::Engine> engine_;
  std::promise<std::shared_ptr<web::WsConn>> accepted_;
  std::promise<void> closed_;
};

TEST_F(WsWriteTest, ConcurrentWritersSendWholeFramesEach) {
  auto client = Connect();
  auto conn = Accepted();
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Different sizes, so an interleaving of two writes would show as a broken frame.
        std::string frame = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(100 + (i * 997) % 5000, 'a' + t);
        if (!conn->WriteText(frame)) ++failures;
      }
    });
  }
  std::set<std::string> seen;
  for (int n = 0; n < kThreads * kEach; ++n) {
    web::beast::flat_buffer buffer;
    client->read(buffer);
    std::string frame = web::beast::buffers_to_string(buffer.data());
    std::size_t a = frame.find(':'), b = frame.find(':', a + 1);
    ASSERT_NE(b, std::string::npos);
    int t = std::stoi(frame.substr(0, a)), i = std::stoi(frame.substr(a + 1, b - a - 1));
    EXPECT_EQ(frame.substr(b + 1), std::string(100 + (i * 997) % 5000, 'a' + t));
    seen.insert(frame.substr(0, b));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(WsWriteTest, APeerThatStopsReadingFailsTheWriterAndIsDropped) {
  auto client = Connect();  // never reads from here on
  auto conn = Accepted();
  // The socket buffers take a few frames; after that a write cannot finish.
  auto writer = std::async(std::launch::async, [conn] {
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      if (!conn->WriteText(big)) return true;
    }
    return false;
  });
  // Without the write timeout the writer would wait for ever.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(closed_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(conn->WriteText("late"));
}

TEST_F(WsWriteTest, ACloseThatMeetsABrokenFrameStillEndsTheConnection) {
  auto client = Connect();
  auto conn = Accepted();
  auto& raw = client->next_layer();
  // A masked text frame of 10 bytes whose payload is still to come: the
  // server's read waits inside the frame.
  const unsigned char head[] = {0x81, 0x80 | 10, 0, 0, 0, 0};
  net::write(raw, net::buffer(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  conn->Close();
  unsigned char close_frame[4];
  net::read(raw, net::buffer(close_frame));
  EXPECT_EQ(close_frame[0], 0x88);
  // The payload is not UTF-8: the read fails the connection while the close
  // waits for the read to finish.
  const std::string payload(10, '\xff');
  net::write(raw, net::buffer(payload));
  EXPECT_EQ(closed_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the connection never reported its end";
  EXPECT_FALSE(conn->IsOpen());
}

}  // namespace
