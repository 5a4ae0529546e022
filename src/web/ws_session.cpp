#include "web/ws_session.h"

#include "web/log_lines.h"

#include <unistd.h>

#include <chrono>
#include <future>

namespace web {

namespace {

std::atomic<std::uint64_t> next_id{1};
// A read buffer that grew for a large frame is given back above this size.
constexpr std::size_t kKeptReadBuffer = 4096;

void LogStderr(const std::string& text) { WriteStderrLine(text); }

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogStderr(std::string(what) + " failed: " + e.what());
  } catch (...) {
    LogStderr(std::string(what) + " failed");
  }
}

}  // namespace

bool WsConn::WriteText(std::string text) {
  if (OnIoThread()) {
    LogStderr("websocket: a waiting write was refused on an I/O thread");
    return false;
  }
  auto promise = std::make_shared<std::promise<bool>>();
  auto result = promise->get_future();
  Send(std::make_shared<const std::string>(std::move(text)), [promise](bool ok) { promise->set_value(ok); });
  // The connection's own write deadline settles every send; this is only a backstop.
  if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return false;
  return result.get();
}

WsSession::WsSession(tcp::socket&& socket, Network& network, std::string remote_ip, std::shared_ptr<AddressSlot> slot)
    : ws_(std::move(socket)), network_(network), remote_ip_(std::move(remote_ip)), id_(next_id++), slot_(std::move(slot)) {
  network_.counts.ws.fetch_add(1, std::memory_order_relaxed);
}

WsSession::~WsSession() { network_.counts.ws.fetch_sub(1, std::memory_order_relaxed); }

net::steady_timer& WsSession::Timer() {
  if (!timer_) timer_ = std::make_unique<net::steady_timer>(ws_.get_executor());
  return *timer_;
}

void WsSession::ArmDeadline(std::chrono::milliseconds after, void (*expired)(WsSession&)) {
  const std::uint32_t generation = ++deadline_generation_;
  Timer().expires_after(after);
  Timer().async_wait([weak = std::weak_ptr<WsSession>(Self()), generation, expired](beast::error_code ec) {
    auto self = weak.lock();
    // cancel() cannot take back a wake-up the loop has queued already.
    if (ec || !self || self->deadline_generation_ != generation) return;
    expired(*self);
  });
}

void WsSession::DisarmDeadline() {
  ++deadline_generation_;
  if (timer_) timer_->cancel();
}

void WsSession::Accept(http::request<http::string_body> request, std::function<void(bool)> done) {
  net::post(ws_.get_executor(), [self = Self(), request = std::move(request), done = std::move(done)]() mutable {
    self->request_ = std::make_unique<http::request<http::string_body>>(std::move(request));
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(150);
    self->ws_.set_option(timeouts);
    self->ws_.read_message_max(self->network_.options.ws_frame_limit);
    self->ws_.async_accept(*self->request_, [self, done = std::move(done)](beast::error_code ec) {
      self->request_.reset();
      // A Close() during the handshake ended the connection already.
      if (ec || self->state_ != WsState::Handshaking) {
        self->FailPending(0);
        self->Finish();
        return done(false);
      }
      self->state_ = WsState::Open;
      if (self->queue_ && !self->queue_->empty()) self->DoWrite();
      if (!self->run_called_ && !self->queue_) {
        // A connection that never starts its read loop is not kept for ever.
        self->ArmDeadline(self->network_.options.ws_run_deadline, [](WsSession& s) {
          if (!s.run_called_) s.HardClose();
        });
      }
      done(true);
    });
  });
}

void WsSession::Run(OnMessage on_message) {
  // Each frame goes to a worker; the next is read once the handler returned.
  auto on_frame = [this, on_message = std::move(on_message)](std::string frame, Resume) {
    in_handler_ = true;
    network_.workers.Post([self = Self(), handler = on_message, frame = std::move(frame)]() mutable {
      Guarded("websocket message handler", [&] { handler(std::move(frame)); });
      net::post(self->ws_.get_executor(), [self] {
        self->in_handler_ = false;
        if (self->state_ == WsState::Ended) return self->FireEnded();
        self->DoRead();
      });
    });
  };
  RunFrames(std::move(on_frame));
}

void WsSession::RunFrames(OnFrame on_frame) {
  if (run_called_.exchange(true)) return;
  net::post(ws_.get_executor(), [self = Self(), on_frame = std::move(on_frame)]() mutable {
    if (!self->queue_) {
      // The deadline for Run is over; an idle socket keeps no timer.
      ++self->deadline_generation_;
      self->timer_.reset();
    }
    switch (self->state_.load()) {
      case WsState::Ended:
        return;
      case WsState::Handshaking:
        return self->Finish();  // Run before a handshake that succeeded: nothing to read
      case WsState::Open:
      case WsState::Closing:
        self->on_frame_ = std::move(on_frame);
        return self->DoRead();
    }
  });
}

void WsSession::OnEnded(OnEnd subscriber) {
  ended_.Subscribe(std::move(subscriber), [this](EndedEvent::Subscriber s) { OnWorker(std::move(s)); });
}

void WsSession::OnWorker(EndedEvent::Subscriber subscriber) {
  network_.workers.Post([self = Self(), s = std::move(subscriber)] { Guarded("websocket end subscriber", s); });
}

void WsSession::DoRead() {
  reading_ = true;
  ws_.async_read(read_buffer_, [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void WsSession::OnRead(beast::error_code ec) {
  reading_ = false;
  // A closed socket is the normal end; a frame over the limit closes with 1009.
  if (ec) return Finish();
  std::string frame = beast::buffers_to_string(read_buffer_.data());
  read_buffer_.consume(read_buffer_.size());
  if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // A paused connection has no read in flight: the resume keeps it alive.
  Resume resume = [self = Self(), resumed] {
    if (resumed->exchange(true)) return;
    net::post(self->ws_.get_executor(), [self] {
      if (self->state_ != WsState::Ended && !self->reading_) self->DoRead();
    });
  };
  // The handler goes along as a copy, so Finish can drop the session's own at any time.
  OnFrame handler = on_frame_;
  if (handler) {
    Guarded("websocket frame handler", [&] { handler(std::move(frame), std::move(resume)); });
  }
}

void WsSession::Send(std::shared_ptr<const std::string> frame, SendDone done) {
  net::post(ws_.get_executor(), [self = Self(), frame = std::move(frame), done = std::move(done)]() mutable {
    const WsState state = self->state_;
    auto& counts = self->network_.counts;
    if (state == WsState::Closing || state == WsState::Ended) {
      counts.ws_sends_refused.fetch_add(1, std::memory_order_relaxed);
      if (done) done(false);
      return;
    }
    if (self->queued_bytes_ + frame->size() > self->network_.options.ws_queue_limit) {
      // A peer that reads too slowly for what it is sent: only this socket goes.
      counts.ws_sends_refused.fetch_add(1, std::memory_order_relaxed);
      counts.ws_closed_slow.fetch_add(1, std::memory_order_relaxed);
      if (done) done(false);
      self->HardClose();
      return;
    }
    if (!self->queue_) self->queue_ = std::make_unique<std::deque<Pending>>();
    self->queued_bytes_ += frame->size();
    self->queue_->push_back({std::move(frame), std::move(done)});
    if (self->queue_->size() == 1 && state == WsState::Open) self->DoWrite();
  });
}

void WsSession::DoWrite() {
  writing_ = true;
  // The write is still out when its deadline passes: the peer stopped reading.
  ArmDeadline(network_.options.ws_write_timeout, [](WsSession& s) {
    if (!s.writing_) return;
    s.network_.counts.ws_closed_slow.fetch_add(1, std::memory_order_relaxed);
    s.HardClose();
  });
  ws_.text(true);
  ws_.async_write(net::buffer(*queue_->front().frame),
                  [self = Self()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void WsSession::OnWrite(beast::error_code ec) {
  writing_ = false;
  DisarmDeadline();
  Pending sent = std::move(queue_->front());
  queue_->pop_front();
  queued_bytes_ -= sent.frame->size();
  if (sent.done) Guarded("websocket send callback", [&] { sent.done(!ec); });
  if (ec) {
    FailPending(0);
    HardClose();
    return;
  }
  if (!queue_->empty()) return DoWrite();
  queue_.reset();
  timer_.reset();
  if (state_ == WsState::Closing) StartClose();
}

// Fails the queued sends from index `from` on (the one in flight completes by itself).
void WsSession::FailPending(std::size_t from) {
  if (!queue_ || queue_->size() <= from) return;
  std::deque<Pending> failed(std::make_move_iterator(queue_->begin() + static_cast<long>(from)),
                             std::make_move_iterator(queue_->end()));
  queue_->erase(queue_->begin() + static_cast<long>(from), queue_->end());
  for (auto& p : failed) {
    queued_bytes_ -= p.frame->size();
    if (p.done) Guarded("websocket send callback", [&] { p.done(false); });
  }
  if (queue_->empty()) queue_.reset();
}

void WsSession::Close() { CloseWith(websocket::close_code::normal); }

void WsSession::CloseGoingAway() { CloseWith(websocket::close_reason(websocket::close_code::going_away, "going away")); }

void WsSession::CloseWith(websocket::close_reason reason) {
  net::post(ws_.get_executor(), [self = Self(), reason = std::move(reason)] {
    switch (self->state_.load()) {
      case WsState::Closing:
      case WsState::Ended:
        return;
      case WsState::Handshaking:
        return self->Finish();
      case WsState::Open:
        self->state_ = WsState::Closing;
        self->close_reason_ = reason;
        // With frames queued, the close follows the last of them (OnWrite).
        if (!self->queue_) self->StartClose();
        return;
    }
  });
}

void WsSession::StartClose() {
  // The closing handshake has a deadline of its own. Beast's close and a read
  // that fails the connection at the same moment (a broken frame behind the
  // one being read) can wait for each other for ever, and closing the socket
  // does not wake them: the connection then ends here, without them.
  ArmDeadline(network_.options.ws_write_timeout, [](WsSession& s) {
    if (s.state_ == WsState::Ended) return;
    s.HardClose();
    s.Finish();
  });
  ws_.async_close(close_reason_, [self = Self()](beast::error_code ec) {
    if (ec) self->HardClose();
    // Without a read in progress nobody else notices the end.
    if (!self->reading_) self->Finish();
  });
}

void WsSession::HardClose() {
  beast::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
  if (!reading_) Finish();
}

void WsSession::Finish() {
  if (state_ == WsState::Ended) return;
  state_ = WsState::Ended;
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
  slot_.reset();
  DisarmDeadline();
  FailPending(writing_ ? 1 : 0);  // a write in flight completes by itself
  // Handlers usually hold the connection: keeping them would keep it forever.
  on_frame_ = nullptr;
  // A frame handler still running on a worker reports the end when it returns.
  if (!in_handler_) FireEnded();
}

void WsSession::FireEnded() {
  ended_.Fire([this](EndedEvent::Subscriber s) { OnWorker(std::move(s)); });
}

}  // namespace web
