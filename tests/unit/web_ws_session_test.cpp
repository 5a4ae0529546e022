// One WebSocket session driven step by step: the test runs its event loop
// itself, so the order in which the loop sees a write finish and a deadline
// pass is the test's to choose.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/network.h"
#include "web/ws_session.h"

namespace {

using namespace std::chrono_literals;
namespace net = web::net;
namespace http = web::http;
using web::tcp;
using web::WsState;

http::request<http::string_body> Handshake() {
  http::request<http::string_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class WsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    server_fd_ = fds[0];
    NonBlocking(client_);
    tcp::socket socket(loop_);
    socket.assign(tcp::v4(), fds[0]);
    session_ = std::make_shared<web::WsSession>(std::move(socket), network_, "127.0.0.1");
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (session_) {
      session_->Close();
      RunUntil([&] { return session_->State() == WsState::Ended; });
    }
    session_.reset();
    loop_.poll();
  }

  void Accept() {
    bool done = false, ok = false;
    session_->Accept(Handshake(), [&](bool accepted) {
      ok = accepted;
      done = true;
    });
    RunUntil([&] { return done; });
    ASSERT_TRUE(ok);
    Drain();  // the handshake answer
  }

  template <class F>
  bool RunUntil(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    loop_.restart();
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.poll();
      if (!done()) std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  // Fills the pair from the server's side with bytes that are no frame, so
  // that the session's next write waits for the client to read.
  void FillPair() {
    NonBlocking(server_fd_);
    const std::string chunk(1 << 16, 'f');
    while (::write(server_fd_, chunk.data(), chunk.size()) > 0) {
    }
  }

  // Everything the client can read now.
  std::string Drain() {
    std::string got;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  web::Network network_{web::EngineOptions{.io_threads = 1, .worker_threads = 2, .ws_write_timeout = 200ms}};
  net::io_context& loop_ = *network_.ws_loops.front();
  int client_ = -1;
  int server_fd_ = -1;  // owned by the session
  std::shared_ptr<web::WsSession> session_;
};

// The write deadline's wake-up is already queued when the write finishes in
// the same turn of the loop: it must not take the next write for a late one.
TEST_F(WsSessionTest, ADeadlineThatWakesAfterItsWriteLeavesTheNextWriteAlone) {
  Accept();
  session_->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
  FillPair();
  std::vector<int> results;
  session_->Send(std::make_shared<const std::string>("first"), [&](bool ok) { results.push_back(ok); });
  session_->Send(std::make_shared<const std::string>("second"), [&](bool ok) { results.push_back(ok); });
  loop_.poll();
  ASSERT_TRUE(results.empty()) << "the first write did not wait for the reader; the test shows nothing";

  // The deadline passes while the loop is busy elsewhere; then the reader
  // takes what is there, and one turn of the loop sees both.
  std::this_thread::sleep_for(300ms);
  std::string received = Drain();
  ASSERT_TRUE(RunUntil([&] { return results.size() == 2; }));
  RunUntil([&] { return session_->State() != WsState::Open; }, 300ms);
  EXPECT_EQ(results, (std::vector<int>{1, 1}));
  EXPECT_EQ(session_->State(), WsState::Open) << "a healthy write was taken for a late one";
  received += Drain();
  EXPECT_EQ(received.substr(received.size() - 15), std::string("\x81\x05" "first" "\x81\x06" "second"));
}

// Subscribers of the end, counted, with the threads they ran on.
struct EndWatch {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  web::WsConn::OnEnd Subscriber() {
    return [this] {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
  bool Await(std::size_t n) {
    for (int i = 0; i < 500 && Count() < n; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);  // time for a second call that must not come
    return Count() == n;
  }
};

TEST_F(WsSessionTest, AConnectionGoesFromHandshakeToOpenToClosingToEndedAndTellsEverySubscriberOnce) {
  EndWatch watch;
  session_->OnEnded(watch.Subscriber());
  EXPECT_EQ(session_->State(), WsState::Handshaking);
  std::vector<std::pair<std::string, bool>> results;
  auto note = [&](std::string what) { return [&, what](bool ok) { results.emplace_back(what, ok); }; };
  session_->Send(std::make_shared<const std::string>("early"), note("early"));
  Accept();
  EXPECT_EQ(session_->State(), WsState::Open);
  session_->RunFrames([](std::string, web::WsConn::Resume resume) { resume(); });
  session_->OnEnded(watch.Subscriber());
  RunUntil([&] { return results.size() == 1; });

  // A close waits for the frames queued before it; sends after it are refused.
  FillPair();
  session_->Send(std::make_shared<const std::string>("queued"), note("queued"));
  session_->Close();
  session_->Send(std::make_shared<const std::string>("late"), note("late"));
  loop_.poll();
  EXPECT_EQ(session_->State(), WsState::Closing);
  EXPECT_FALSE(session_->IsOpen());
  std::string received = Drain();
  ASSERT_TRUE(RunUntil([&] { return results.size() == 3; }));
  EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{{"early", true}, {"late", false}, {"queued", true}}));
  ASSERT_TRUE(RunUntil([&] { return received += Drain(), received.find("\x88") != std::string::npos; }));
  EXPECT_NE(received.find("\x81\x06queued\x88"), std::string::npos) << "the close came before the queued frame";
  EXPECT_EQ(watch.Count(), 0u) << "the end was told before the connection ended";

  ::close(client_);  // the peer goes without answering the close
  client_ = -1;
  ASSERT_TRUE(RunUntil([&] { return session_->State() == WsState::Ended; }));
  EXPECT_TRUE(watch.Await(2));
  // A subscriber that comes after the end is told too, once.
  session_->OnEnded(watch.Subscriber());
  EXPECT_TRUE(watch.Await(3));
  session_->Close();
  loop_.poll();
  EXPECT_TRUE(watch.Await(3));
  for (auto id : watch.threads) EXPECT_NE(id, std::this_thread::get_id()) << "a subscriber ran on the loop's thread";
}

TEST_F(WsSessionTest, ACloseDuringTheHandshakeEndsTheConnectionAndFailsTheHandshake) {
  EndWatch watch;
  session_->OnEnded(watch.Subscriber());
  int accepted = -1;
  session_->Accept(Handshake(), [&](bool ok) { accepted = ok; });
  session_->Close();
  ASSERT_TRUE(RunUntil([&] { return accepted >= 0; }));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(session_->State(), WsState::Ended);
  EXPECT_TRUE(watch.Await(1));
}

}  // namespace
