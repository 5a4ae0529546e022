// The WebSocket connection behind WsConn (internal to web/).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "web/asio.h"
#include "web/network.h"
#include "web/wsconn.h"

namespace web {

class WsSession final : public WsConn {
 public:
  // Takes the socket of the HTTP connection; the WebSocket layer keeps its own timeouts.
  WsSession(tcp::socket&& socket, Network& network, std::string remote_ip);
  ~WsSession() override;

  // Completes the handshake for `request` (from any thread); `done` runs on
  // the connection's strand. Frames sent before are written after it.
  void Accept(http::request<http::string_body> request, std::function<void(bool ok)> done);

  void Run(OnMessage on_message, OnClose on_close) override;
  void RunFrames(OnFrame on_frame, OnClose on_close) override;
  void Send(std::shared_ptr<const std::string> frame, SendDone done) override;
  void Close() override;
  bool IsOpen() const override { return open_.load(); }
  const std::string& RemoteIp() const override { return remote_ip_; }
  std::uint64_t Id() const override { return id_; }

 private:
  struct Pending {
    std::shared_ptr<const std::string> frame;
    SendDone done;
  };

  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }
  net::steady_timer& Timer();
  void DoRead();
  void OnRead(beast::error_code ec);
  void DoWrite();
  void OnWrite(beast::error_code ec);
  void FailPending(std::size_t from);
  void StartClose();
  void HardClose();
  void Finish();
  void NotifyClosed();

  websocket::stream<tcp::socket> ws_;
  Network& network_;
  const std::string remote_ip_;
  const std::uint64_t id_;
  std::atomic<bool> open_{false};
  std::atomic<bool> run_called_{false};
  // Only touched on the strand. What an idle connection does not use is
  // allocated when needed and let go afterwards.
  // Until the handshake is done; on the heap, so that an open connection keeps
  // no room for it.
  std::unique_ptr<http::request<http::string_body>> request_;
  beast::flat_buffer read_buffer_;
  std::unique_ptr<std::deque<Pending>> queue_;
  std::size_t queued_bytes_ = 0;
  std::unique_ptr<net::steady_timer> timer_;  // before Run: its deadline; then each write's
  OnFrame on_frame_;
  OnClose on_close_;
  bool accepting_ = true;   // the handshake is still to come: sends wait
  bool running_ = false;    // Run or RunFrames took effect
  bool reading_ = false;
  bool writing_ = false;    // the queue's first frame is being written
  bool in_handler_ = false; // a frame handler of Run is running on a worker
  bool closing_ = false;
  bool close_after_writes_ = false;
  bool finished_ = false;
};

}  // namespace web
