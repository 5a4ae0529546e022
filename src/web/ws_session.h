// The WebSocket connection behind WsConn (internal to web/).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "web/asio.h"
#include "web/ended_event.h"
#include "web/network.h"
#include "web/wsconn.h"

namespace web {

class WsSession final : public WsConn {
 public:
  // Takes the socket of the HTTP connection; the WebSocket layer keeps its own
  // timeouts. `slot`, when given, counts the connection until it has ended.
  WsSession(tcp::socket&& socket, Network& network, std::string remote_ip, std::shared_ptr<AddressSlot> slot = {});
  ~WsSession() override;

  // Completes the handshake for `request` (from any thread); `done` runs on
  // the connection's strand. Frames sent before are written after it.
  void Accept(http::request<http::string_body> request, std::function<void(bool ok)> done);

  void Run(OnMessage on_message) override;
  void RunFrames(OnFrame on_frame) override;
  void OnEnded(OnEnd subscriber) override;
  void Send(std::shared_ptr<const std::string> frame, SendDone done) override;
  void Close() override;
  void CloseGoingAway() override;
  WsState State() const override { return state_.load(); }
  const std::string& RemoteIp() const override { return remote_ip_; }
  std::uint64_t Id() const override { return id_; }

 private:
  struct Pending {
    std::shared_ptr<const std::string> frame;
    SendDone done;
  };

  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }
  net::steady_timer& Timer();
  // Arms the one timer; `expired` runs only if the timer was neither re-armed
  // nor disarmed since, so a wake-up already queued when its cause went away
  // (a write that finished in the same turn of the loop) does nothing.
  void ArmDeadline(std::chrono::milliseconds after, void (*expired)(WsSession&));
  void DisarmDeadline();
  void DoRead();
  void OnRead(beast::error_code ec);
  void DoWrite();
  void OnWrite(beast::error_code ec);
  void FailPending(std::size_t from);
  void CloseWith(websocket::close_reason reason);
  void StartClose();
  void HardClose();
  void Finish();
  void FireEnded();
  void OnWorker(EndedEvent::Subscriber subscriber);

  websocket::stream<tcp::socket> ws_;
  Network& network_;
  const std::string remote_ip_;
  const std::uint64_t id_;
  std::shared_ptr<AddressSlot> slot_;  // let go on the strand when the connection ends
  std::atomic<WsState> state_{WsState::Handshaking};  // changed only on the strand
  std::atomic<bool> run_called_{false};
  EndedEvent ended_;
  // Only touched on the strand. What an idle connection does not use is
  // allocated when needed and let go afterwards.
  // Until the handshake is done; on the heap, so that an open connection keeps
  // no room for it.
  std::unique_ptr<http::request<http::string_body>> request_;
  beast::flat_buffer read_buffer_;
  std::unique_ptr<std::deque<Pending>> queue_;
  std::size_t queued_bytes_ = 0;
  // Before Run: its deadline; then each write's, then the closing handshake's.
  std::unique_ptr<net::steady_timer> timer_;
  std::uint32_t deadline_generation_ = 0;  // counts each arming and disarming of timer_
  OnFrame on_frame_;
  bool reading_ = false;
  bool writing_ = false;    // the queue's first frame is being written
  bool in_handler_ = false; // a frame handler of Run is running on a worker
  websocket::close_reason close_reason_{websocket::close_code::normal};
};

}  // namespace web
