// The WebSocket connection behind WsConn (internal to web/).
#pragma once

#include <deque>
#include <future>
#include <memory>
#include <string>

#include "web/asio.h"
#include "web/network.h"
#include "web/wsconn.h"

namespace web {

class WsSession final : public WsConn {
 public:
  WsSession(beast::tcp_stream&& stream, Network& network, std::string remote_ip);
  ~WsSession() override;

  // Completes the handshake for `request`; `done` runs on the connection's strand.
  void Accept(http::request<http::string_body> request, std::function<void(bool ok)> done);

  void Run(OnMessage on_message, OnClose on_close) override;
  bool WriteText(std::string text) override;
  void Close() override;
  bool IsOpen() const override { return open_.load(); }
  const std::string& RemoteIp() const override { return remote_ip_; }
  std::uint64_t Id() const override { return id_; }

 private:
  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }
  void DoRead();
  void OnRead(beast::error_code ec);
  void DoWrite();
  void OnWrite(beast::error_code ec);
  void StartClose();
  void HardClose();
  void Finish();
  void NotifyClosed();

  websocket::stream<beast::tcp_stream> ws_;
  Network& network_;
  const std::string remote_ip_;
  const std::uint64_t id_;
  http::request<http::string_body> request_;
  beast::flat_buffer read_buffer_;
  std::deque<std::pair<std::string, std::shared_ptr<std::promise<bool>>>> queue_;
  OnMessage on_message_;
  OnClose on_close_;
  std::atomic<bool> open_{false};
  // Only touched on the strand:
  bool reading_ = false;
  bool closing_ = false;
  bool close_after_writes_ = false;
  bool finished_ = false;
};

}  // namespace web
