/*
 * Runs a WebSocket client whose socket work happens on one Asio strand, so callers on other
 * threads post to it instead of touching the stream. Open has to succeed first; Listen and Flood
 * then each start a chain in which a finished operation starts the next, and reading and writing
 * may go on side by side. The handlers hold a shared_ptr to the peer, which therefore lives until
 * its last pending operation has completed.
 */
#include "wsload/peer.h"

#include <future>
#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace wsload {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Peer::Impl {
  explicit Impl(net::io_context& ioc) : ws(net::make_strand(ioc)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer in;
};

Peer::Peer(net::io_context& ioc, std::size_t i) : index(i), impl_(std::make_unique<Impl>(ioc)) {}

// Defined here because the unique_ptr can delete Impl only where that type is complete.
Peer::~Peer() = default;

std::string Peer::Open(const std::string& host, unsigned short port, const std::string& target,
                       std::chrono::milliseconds deadline) {
  // Shared by the handlers, because the handshake writes into `res` until it completes. Each path
  // through them fulfils the promise once.
  struct Attempt {
    std::promise<std::string> done;
    websocket::response_type res;
    tcp::endpoint ep;
    std::string host, target;
  };
  auto at = std::make_shared<Attempt>();
  at->ep = tcp::endpoint(net::ip::make_address(host), port);
  at->host = host + ":" + std::to_string(port);
  at->target = target;
  auto result = at->done.get_future();
  auto self = shared_from_this();
  // Connect and handshake run on the peer's strand, so a server that accepts
  // and then says nothing costs a deadline, not a thread for ever.
  net::post(impl_->ws.get_executor(), [self, at] {
    self->impl_->ws.next_layer().async_connect(at->ep, [self, at](beast::error_code ec) {
      if (ec) return at->done.set_value("connect: " + ec.message());
      beast::error_code ignored;
      self->impl_->ws.next_layer().set_option(tcp::no_delay(true), ignored);
      self->impl_->ws.async_handshake(at->res, at->host, at->target, [self, at](beast::error_code ec) {
        if (!ec) return at->done.set_value({});
        beast::error_code ignored;
        self->impl_->ws.next_layer().close(ignored);
        const std::string why = at->res.result_int() ? "HTTP " + std::to_string(at->res.result_int()) + " "
                                                     : ec.message() + " ";
        at->done.set_value("upgrade: " + why + at->res.body().substr(0, 200));
      });
    });
  });
  if (result.wait_for(deadline) == std::future_status::timeout) {
    // Closing the socket makes a pending connect or handshake complete with an error. It is posted
    // because the stream belongs to the strand.
    net::post(impl_->ws.get_executor(), [self] {
      beast::error_code ignored;
      self->impl_->ws.next_layer().close(ignored);
    });
    // Waits until the attempt itself has reported. A handshake that succeeds at the last moment
    // still counts as a timeout, since its socket is being closed.
    result.wait();
    return "timeout: no handshake within " + std::to_string(deadline.count()) + " ms";
  }
  return result.get();
}

void Peer::Listen(FrameSink& sink) {
  net::post(impl_->ws.get_executor(), [self = shared_from_this(), &sink] {
    struct Loop {
      std::shared_ptr<Peer> self;
      FrameSink& sink;
      void operator()() const {
        auto& impl = *self->impl_;
        impl.ws.async_read(impl.in, [s = self, &sk = sink](beast::error_code ec, std::size_t) {
          auto& im = *s->impl_;
          // An error starts no new read, so OnEnd is the loop's last call to the sink.
          if (ec) return sk.OnEnd(*s, ec.message());
          auto data = im.in.data();
          sk.OnFrame(*s, std::string_view(static_cast<const char*>(data.data()), data.size()));
          // async_read appends to the buffer, so this frame must go before the next read. The view
          // handed to OnFrame is therefore good only during that call.
          im.in.consume(im.in.size());
          Loop{s, sk}();
        });
      }
    };
    Loop{self, sink}();
  });
}

void Peer::Flood(std::shared_ptr<const std::string> frame, const std::atomic<bool>& stop, std::atomic<long>& sent) {
  struct Loop {
    std::shared_ptr<Peer> self;
    std::shared_ptr<const std::string> frame;
    const std::atomic<bool>& stop;
    std::atomic<long>& sent;
    void operator()() const {
      // Looked at only between writes: one already in flight still completes and, if it succeeds,
      // is counted.
      if (stop) return;
      auto& ws = self->impl_->ws;
      ws.text(true);
      // The stream allows one write at a time, hence the next starts from the completion. The
      // copied loop keeps `frame` alive meanwhile; `stop` and `sent` are references and must
      // outlive the last write.
      ws.async_write(net::buffer(*frame), [loop = *this](beast::error_code ec, std::size_t) {
        if (ec) return;
        ++loop.sent;
        loop();
      });
    }
  };
  net::post(impl_->ws.get_executor(), Loop{shared_from_this(), std::move(frame), stop, sent});
}

void Peer::Close() {
  net::post(impl_->ws.get_executor(), [self = shared_from_this()] {
    self->impl_->ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
  });
}

}  // namespace wsload
