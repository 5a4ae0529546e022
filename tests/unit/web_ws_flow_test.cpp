// WebSocket reading and sending as the hub uses them: sends that never wait,
// paused reading, the order of the end, frame and queue limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/engine.h"
#include "web/wsconn.h"

namespace {

namespace net = web::net;
namespace websocket = web::websocket;
using web::tcp;
using namespace std::chrono_literals;

using Client = websocket::stream<tcp::socket>;

// An engine whose "/ws" route hands the accepted connection to the test,
// which decides how it runs.
class WsFlowTest : public ::testing::Test {
 protected:
  void StartEngine(web::EngineOptions options, std::function<void(std::shared_ptr<web::WsConn>)> on_accept) {
    options.request_log = false;
    engine_ = std::make_unique<web::Engine>(options);
    engine_->GET("/ws", [on_accept](web::Context& c) {
      if (auto conn = c.UpgradeWebSocket()) on_accept(conn);
    });
    engine_->GET("/plain", [](web::Context& c) { c.String(200, "plain"); });
    engine_->GET("/early", [on_accept](web::Context& c) {
      auto conn = c.UpgradeWebSocket([](const std::shared_ptr<web::WsConn>& pending) {
        EXPECT_FALSE(pending->IsOpen());
        pending->SendText("sent before the handshake");
      });
      if (conn) on_accept(conn);
    });
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", "0", &error)) << error;
    engine_->Start();
  }
  // Stopped and destroyed here, so that no callback of a connection runs
  // after the test.
  void TearDown() override {
    if (engine_) engine_->Stop();
    engine_.reset();
  }

  std::unique_ptr<Client> Connect() {
    auto ws = std::make_unique<Client>(ioc_);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), engine_->BoundPort()));
    ws->handshake("127.0.0.1", "/ws");
    return ws;
  }

  std::string Read(Client& client) {
    web::beast::flat_buffer buffer;
    client.read(buffer);
    return web::beast::buffers_to_string(buffer.data());
  }

  net::io_context ioc_;
  std::unique_ptr<web::Engine> engine_;
};

template <class T>
T Await(std::future<T>& f, std::chrono::milliseconds limit = 5000ms) {
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.get();
}

TEST_F(WsFlowTest, AReaderThatIsNotResumedGetsNoFurtherFrameUntilResumed) {
  std::mutex mu;
  std::vector<std::string> frames;
  web::WsConn::Resume held;
  std::promise<void> first, second;
  StartEngine({.io_threads = 2, .worker_threads = 4}, [&](std::shared_ptr<web::WsConn> conn) {
    conn->RunFrames(
        [&](std::string frame, web::WsConn::Resume resume) {
          std::lock_guard lock(mu);
          frames.push_back(frame);
          if (frames.size() == 1) {
            held = std::move(resume);  // paused: no thread waits
            first.set_value();
          } else if (frames.size() == 2) {
            second.set_value();
            resume();
          } else {
            resume();
          }
        });
  });
  auto client = Connect();
  client->write(net::buffer(std::string("one")));
  client->write(net::buffer(std::string("two")));
  auto f1 = first.get_future();
  Await(f1);
  auto f2 = second.get_future();
  EXPECT_EQ(f2.wait_for(300ms), std::future_status::timeout) << "read on while paused";
  {
    std::lock_guard lock(mu);
    held();
    held();  // a second call changes nothing
  }
  Await(f2);
  std::lock_guard lock(mu);
  EXPECT_EQ(frames, (std::vector<std::string>{"one", "two"}));
}

// What the handler registers before the handshake is in place when the client
// sees the connection open; frames sent meanwhile follow the handshake.
TEST_F(WsFlowTest, FramesSentBeforeTheHandshakeArriveFirst) {
  StartEngine({.io_threads = 2, .worker_threads = 4}, [](std::shared_ptr<web::WsConn> conn) {
    conn->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
    conn->SendText("after");
  });
  Client client(ioc_);
  client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), engine_->BoundPort()));
  client.handshake("127.0.0.1", "/early");
  EXPECT_EQ(Read(client), "sent before the handshake");
  EXPECT_EQ(Read(client), "after");
}

TEST_F(WsFlowTest, TheEndIsReportedOnlyAfterTheRunningHandlerReturned) {
  std::atomic<bool> handler_done{false};
  std::promise<bool> closed_after_handler;
  std::promise<void> handler_started;
  StartEngine({.io_threads = 2, .worker_threads = 4}, [&](std::shared_ptr<web::WsConn> conn) {
    conn->OnEnded([&] { closed_after_handler.set_value(handler_done.load()); });
    conn->Run([&](std::string) {
      handler_started.set_value();
      std::this_thread::sleep_for(500ms);
      handler_done = true;
    });
    conn->Run([](std::string) { ADD_FAILURE() << "a second Run took effect"; });
  });
  auto client = Connect();
  client->write(net::buffer(std::string("slow")));
  auto started = handler_started.get_future();
  Await(started);
  client->next_layer().close();  // the peer goes while the handler still runs
  auto closed = closed_after_handler.get_future();
  EXPECT_TRUE(Await(closed));
}

TEST_F(WsFlowTest, SendsNeverWaitAndAPeerThatStopsReadingLosesOnlyItsOwnSocket) {
  std::mutex mu;
  std::vector<std::shared_ptr<web::WsConn>> conns;
  StartEngine({.io_threads = 2, .worker_threads = 4, .ws_write_timeout = 1s, .ws_queue_limit = 256 * 1024},
              [&](std::shared_ptr<web::WsConn> conn) {
                conn->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
                std::lock_guard lock(mu);
                conns.push_back(conn);
              });
  auto count = [&] {
    std::lock_guard lock(mu);
    return conns.size();
  };
  // One after the other, so that conns[0] is the stalled one.
  auto stalled = Connect();  // never reads
  for (int i = 0; i < 200 && count() < 1; ++i) std::this_thread::sleep_for(10ms);
  auto healthy = Connect();
  for (int i = 0; i < 200 && count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 2u);

  auto big = std::make_shared<const std::string>(64 * 1024, 'x');
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) conns[0]->Send(big, [&](bool ok) { failed += ok ? 0 : 1; });
  // 4 MiB offered to a peer that reads nothing: the caller did not wait for any of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  std::promise<bool> delivered;
  conns[1]->Send(std::make_shared<const std::string>("still here"), [&](bool ok) { delivered.set_value(ok); });
  auto d = delivered.get_future();
  EXPECT_TRUE(Await(d));
  EXPECT_EQ(Read(*healthy), "still here");

  for (int i = 0; i < 300 && conns[0]->IsOpen(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(conns[0]->IsOpen()) << "the byte cap or the write deadline closes the stalled socket";
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(conns[1]->IsOpen());
}

// Upgraded connections run on loops of their own: however busy their frames
// keep those loops (here one frame handler holds its loop outright, as
// thousands of flooding sockets would), plain requests and new connections
// are still served.
TEST_F(WsFlowTest, ABusyWebSocketLoopHoldsNoHttpRequest) {
  std::promise<void> release, holding;
  auto released = release.get_future().share();
  std::once_flag once;
  StartEngine({.io_threads = 1, .ws_io_threads = 1, .worker_threads = 4}, [&](std::shared_ptr<web::WsConn> conn) {
    conn->RunFrames(
        [&, released](std::string, web::WsConn::Resume resume) {
          std::call_once(once, [&] { holding.set_value(); });
          released.wait();
          resume();
        });
  });
  auto client = Connect();
  client->write(net::buffer(std::string("hold the loop")));
  auto h = holding.get_future();
  Await(h);

  // Asynchronous, so that a request the server does not answer gives up.
  auto plain = std::async(std::launch::async, [port = engine_->BoundPort()] {
    net::io_context ioc;
    web::beast::tcp_stream stream(ioc);
    web::http::request<web::http::empty_body> req{web::http::verb::get, "/plain", 11};
    req.set(web::http::field::host, "127.0.0.1");
    web::beast::flat_buffer buffer;
    web::http::response<web::http::string_body> res;
    std::string outcome = "no answer within 5 s";
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](web::beast::error_code ec) {
      if (ec) return void(outcome = ec.message());
      web::http::async_write(stream, req, [&](web::beast::error_code ec, std::size_t) {
        if (ec) return void(outcome = ec.message());
        web::http::async_read(stream, buffer, res, [&](web::beast::error_code ec, std::size_t) {
          outcome = ec ? ec.message() : res.body();
        });
      });
    });
    ioc.run_for(5s);
    return outcome;
  });
  const std::string answer = plain.get();
  release.set_value();
  EXPECT_EQ(answer, "plain") << "a new connection and its request waited for the WebSocket loop";
}

TEST_F(WsFlowTest, AWaitingWriteIsRefusedOnAnIoThread) {
  std::promise<std::shared_ptr<web::WsConn>> accepted;
  StartEngine({.io_threads = 2, .worker_threads = 4}, [&](std::shared_ptr<web::WsConn> conn) {
    conn->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
    accepted.set_value(conn);
  });
  auto client = Connect();
  auto f = accepted.get_future();
  auto conn = Await(f);
  std::promise<bool> inner;
  // Send's callback runs on an I/O thread; waiting there would stall its connections.
  conn->Send(std::make_shared<const std::string>("a"), [&](bool) { inner.set_value(conn->WriteText("b")); });
  auto i = inner.get_future();
  EXPECT_FALSE(Await(i));
  EXPECT_TRUE(conn->WriteText("c"));  // from this (non-I/O) thread it works
}

TEST_F(WsFlowTest, AFrameOverTheLimitClosesWithTooBig) {
  std::promise<void> closed;
  StartEngine({.io_threads = 2, .worker_threads = 4, .ws_frame_limit = 1024}, [&](std::shared_ptr<web::WsConn> conn) {
    conn->OnEnded([&] { closed.set_value(); });
    conn->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
  });
  auto client = Connect();
  client->write(net::buffer(std::string(2048, 'y')));
  web::beast::flat_buffer buffer;
  web::beast::error_code ec;
  client->read(buffer, ec);
  ASSERT_TRUE(ec) << "the oversized frame was taken";
  // The unread rest of the frame may turn the server's close into a reset
  // before the client sees the close frame; when it does see it, it says why.
  if (ec == websocket::error::closed) {
    EXPECT_EQ(client->reason().code, websocket::close_code::too_big);
  }
  auto c = closed.get_future();
  Await(c);
}

TEST_F(WsFlowTest, AConnectionWhoseReadLoopNeverStartsIsClosed) {
  std::promise<std::shared_ptr<web::WsConn>> accepted;
  StartEngine({.io_threads = 2, .worker_threads = 4, .ws_run_deadline = 1s},
              [&](std::shared_ptr<web::WsConn> conn) { accepted.set_value(conn); });
  auto client = Connect();
  auto f = accepted.get_future();
  auto conn = Await(f);
  web::beast::flat_buffer buffer;
  web::beast::error_code ec;
  client->read(buffer, ec);  // ends when the server drops the socket
  EXPECT_TRUE(ec);
  for (int i = 0; i < 100 && conn->IsOpen(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(conn->IsOpen());
}

}  // namespace
