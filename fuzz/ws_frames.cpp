// WebSocket frames from a hostile client: the bytes go, after a real
// handshake, through the server's session (frame reading, masking,
// fragmentation, control frames, the frame limit, close) and every message
// that comes out goes into the hub's frame handler, as a visitor's
// connection delivers them.
//
// The first byte's low seven bits say where the rest is cut into two writes;
// the server reads everything of the first before the second is sent. Its top
// bit makes the server end the connection itself (a "force_close" frame, then
// a close, as a forced close or a replacement does) right after the first
// message was handled, while the client goes on writing. The client then ends
// its side, so every connection ends.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tools/dailylog.h"
#include "tools/limits.h"
#include "web/network.h"
#include "web/ws_session.h"
#include "ws/frame_handling.h"
#include "ws/local_hub.h"

namespace {

using namespace web;
using local = net::local::stream_protocol;

Network& TheNetwork() {
  // A small frame limit, so that inputs of a few kilobytes reach it too; a
  // short write and close deadline, so that an input that runs into it is not
  // taken for a hang.
  static Network* network = new Network(EngineOptions{
      .io_threads = 1, .worker_threads = 1, .ws_write_timeout = std::chrono::milliseconds(50), .ws_frame_limit = 4096});
  return *network;
}

http::request<http::string_body> Handshake() {
  http::request<http::string_body> req{http::verb::get, "/ws_visitor?visitor_id=v1", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "ws_frames: %s\n", why);
  std::abort();
}

// What the server wrote after its handshake answer: whole frames, unmasked,
// without reserved bits, control frames unfragmented, nothing after a close.
void CheckServerFrames(std::string_view out) {
  std::size_t head = out.find("\r\n\r\n");
  if (head == std::string_view::npos) Fail("the handshake answer is cut short");
  out.remove_prefix(head + 4);
  bool closed = false;
  while (!out.empty()) {
    if (closed) Fail("the server wrote after its close frame");
    if (out.size() < 2) Fail("a frame from the server is cut short");
    const auto b0 = static_cast<std::uint8_t>(out[0]), b1 = static_cast<std::uint8_t>(out[1]);
    const unsigned opcode = b0 & 0x0f;
    if (b1 & 0x80) Fail("a masked frame from the server");
    if (b0 & 0x70) Fail("a frame from the server with reserved bits");
    if ((opcode >= 3 && opcode <= 7) || opcode > 10) Fail("a frame from the server with an unknown opcode");
    if (opcode >= 8 && !(b0 & 0x80)) Fail("a fragmented control frame from the server");
    std::uint64_t length = b1 & 0x7f;
    std::size_t at = 2;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (out.size() < at + extended) Fail("a frame from the server is cut short");
    if (extended) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<std::uint8_t>(out[at + i]);
      at += extended;
    }
    if (out.size() - at < length) Fail("a frame from the server is cut short");
    closed = opcode == 8;
    out.remove_prefix(at + length);
  }
}

// The client's end of the connection: writes what it is given and reads
// (and keeps) everything the server sends until the server's end.
struct Client {
  explicit Client(net::io_context& ioc) : socket(ioc) {}

  void Read() {
    socket.async_read_some(net::buffer(chunk), [this](beast::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec) ended = true;
      else Read();
    });
  }
  void Write(const std::uint8_t* data, std::size_t size) {
    writing = true;
    net::async_write(socket, net::buffer(data, size), [this](beast::error_code, std::size_t) { writing = false; });
  }

  local::socket socket;
  std::array<char, 16 * 1024> chunk{};
  std::string received;
  bool writing = false;
  bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Network& network = TheNetwork();
  net::io_context& ioc = network.Acceptor();  // its one event loop
  // Kept for good, so that the loop below can wait for the next event.
  static auto keep_running = net::make_work_guard(ioc);
  // A hub and a limiter of the run's own; the limiter's table starts empty
  // for every input, so that a run repeats.
  static ws::LocalHub hub;
  static tools::Limiter limiter;
  limiter.Clear();

  // A socket pair stands in for the TCP connection: the session sees an
  // ordinary stream socket, and no port or TIME_WAIT entry is used up.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  tcp::socket server_socket(ioc);  // as a WebSocket loop holds it
  server_socket.assign(tcp::v4(), fds[0]);
  Client client(ioc);
  client.socket.assign(local(), fds[1]);
  client.Read();

  auto session = std::make_shared<WsSession>(std::move(server_socket), network, "127.0.0.1");
  int accepted = -1;
  session->Accept(Handshake(), [&](bool ok) { accepted = ok; });
  while (accepted < 0) ioc.run_one();

  const std::size_t body = size > 0 ? size - 1 : 0;
  const std::uint8_t* bytes = data + (size > 0 ? 1 : 0);
  const std::size_t cut = size > 0 ? (data[0] & 0x7f) % (body + 1) : 0;
  bool server_closes = size > 0 && (data[0] & 0x80);

  // The read loop of the visitor endpoint.
  std::atomic<bool> closed{false};
  session->OnEnded([&closed, &ioc] {
    closed = true;
    net::post(ioc, [] {});  // wakes the loop below
  });
  auto handle = ws::FrameHandler({hub, limiter, tools::Logger()}, session, {ws::FrameSender::Kind::Visitor, "v1"});
  session->RunFrames([&, handle](std::string frame, WsConn::Resume resume) {
    if (frame.size() > network.options.ws_frame_limit) Fail("a message over the frame limit came out");
    handle(std::move(frame), std::move(resume));
    if (server_closes) {
      session->SendText(R"({"type":"force_close","data":"v1"})");
      session->Close();
      server_closes = false;
    }
  });

  enum { kFirst, kSecond, kShut, kDone } phase = kFirst;
  for (;;) {
    if (ioc.poll() > 0) continue;
    // Nothing is ready: the server has read all it was sent so far.
    if (!client.writing && phase == kFirst) {
      client.Write(bytes, cut);
      phase = kSecond;
    } else if (!client.writing && phase == kSecond) {
      client.Write(bytes + cut, body - cut);
      phase = kShut;
    } else if (!client.writing && phase == kShut) {
      beast::error_code ignored;
      client.socket.shutdown(local::socket::shutdown_send, ignored);
      phase = kDone;
    } else if (phase == kDone && closed && client.ended) {
      break;
    } else {
      ioc.run_one();
    }
  }
  ioc.poll();
  if (!accepted) Fail("the handshake was refused");
  if (client.received.rfind("HTTP/1.1 101 ", 0) != 0) Fail("no 101 answer to the handshake");
  CheckServerFrames(client.received);
  return 0;
}
