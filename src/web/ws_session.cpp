#include "web/ws_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace web {

namespace {
std::atomic<std::uint64_t> next_id{1};
constexpr std::size_t kMaxQueuedWrites = 256;

void LogStderr(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}
}  // namespace

WsSession::WsSession(beast::tcp_stream&& stream, Network& network, std::string remote_ip)
    : ws_(std::move(stream)), network_(network), remote_ip_(std::move(remote_ip)), id_(next_id++) {}

WsSession::~WsSession() = default;

void WsSession::Accept(http::request<http::string_body> request, std::function<void(bool)> done) {
  request_ = std::move(request);
  beast::get_lowest_layer(ws_).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = std::chrono::seconds(150);
  ws_.set_option(timeouts);
  ws_.read_message_max(network_.options.ws_frame_limit);
  ws_.async_accept(request_, [self = Self(), done = std::move(done)](beast::error_code ec) {
    if (!ec) self->open_ = true;
    done(!ec);
  });
}

void WsSession::Run(OnMessage on_message, OnClose on_close) {
  net::post(ws_.get_executor(), [self = Self(), on_message = std::move(on_message), on_close = std::move(on_close)]() mutable {
    self->on_close_ = std::move(on_close);
    if (self->finished_) return self->NotifyClosed();
    self->on_message_ = std::move(on_message);
    if (!self->open_) return self->Finish();
    self->DoRead();
  });
}

void WsSession::DoRead() {
  reading_ = true;
  ws_.async_read(read_buffer_, [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void WsSession::OnRead(beast::error_code ec) {
  reading_ = false;
  if (ec) return Finish();  // websocket::error::closed is the normal end
  std::string message = beast::buffers_to_string(read_buffer_.data());
  read_buffer_.consume(read_buffer_.size());
  // The handler goes along as a copy, so Finish can drop the session's own at any time.
  net::post(network_.workers, [self = Self(), handler = on_message_, message = std::move(message)]() mutable {
    try {
      if (handler) handler(std::move(message));
    } catch (const std::exception& e) {
      LogStderr(std::string("websocket message handler failed: ") + e.what());
    } catch (...) {
      LogStderr("websocket message handler failed");
    }
    // The next frame is read only once this one has been handled.
    net::post(self->ws_.get_executor(), [self] {
      if (self->finished_) return;
      self->DoRead();
    });
  });
}

bool WsSession::WriteText(std::string text) {
  if (!open_) return false;
  auto promise = std::make_shared<std::promise<bool>>();
  auto result = promise->get_future();
  net::post(ws_.get_executor(), [self = Self(), text = std::move(text), promise]() mutable {
    if (!self->open_ || self->closing_ || self->queue_.size() >= kMaxQueuedWrites) {
      promise->set_value(false);
      return;
    }
    self->queue_.emplace_back(std::move(text), std::move(promise));
    if (self->queue_.size() == 1) self->DoWrite();
  });
  if (result.wait_for(network_.options.ws_write_timeout) != std::future_status::ready) {
    // A peer that stopped reading: drop the connection so nobody else waits on it.
    net::post(ws_.get_executor(), [self = Self()] { self->HardClose(); });
    return false;
  }
  return result.get();
}

void WsSession::DoWrite() {
  ws_.text(true);
  ws_.async_write(net::buffer(queue_.front().first),
                  [self = Self()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void WsSession::OnWrite(beast::error_code ec) {
  auto done = std::move(queue_.front().second);
  queue_.pop_front();
  done->set_value(!ec);
  if (ec) {
    for (auto& pending : queue_) pending.second->set_value(false);
    queue_.clear();
    HardClose();
    return;
  }
  if (!queue_.empty()) return DoWrite();
  if (close_after_writes_) StartClose();
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = Self()] {
    if (self->closing_ || self->finished_) return;
    self->closing_ = true;
    if (!self->open_) return self->Finish();
    if (self->queue_.empty()) self->StartClose();
    else self->close_after_writes_ = true;
  });
}

void WsSession::StartClose() {
  ws_.async_close(websocket::close_code::normal, [self = Self()](beast::error_code ec) {
    if (ec) self->HardClose();
    // Without a read in progress nobody else notices the end.
    if (!self->reading_) self->Finish();
  });
}

void WsSession::HardClose() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (!reading_) Finish();
}

void WsSession::Finish() {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (queue_.size() > 1) {
    // The first entry is in flight and completes (with an error) by itself.
    for (std::size_t i = 1; i < queue_.size(); ++i) queue_[i].second->set_value(false);
    queue_.erase(queue_.begin() + 1, queue_.end());
  }
  // Handlers usually hold the connection: keeping them would keep it forever.
  on_message_ = nullptr;
  NotifyClosed();
}

void WsSession::NotifyClosed() {
  if (on_close_) {
    net::post(network_.workers, [self = Self(), on_close = std::move(on_close_)] {
      try {
        on_close();
      } catch (const std::exception& e) {
        LogStderr(std::string("websocket close handler failed: ") + e.what());
      } catch (...) {
        LogStderr("websocket close handler failed");
      }
    });
    on_close_ = nullptr;
  }
}

}  // namespace web
