#include "wsload/peer.h"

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

Peer::~Peer() = default;

std::string Peer::Open(const std::string& host, unsigned short port, const std::string& target) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address(host), port);
  impl_->ws.next_layer().connect(ep, ec);
  if (ec) return "connect: " + ec.message();
  websocket::response_type res;
  impl_->ws.handshake(res, host + ":" + std::to_string(port), target, ec);
  if (ec) {
    std::string body = res.body().substr(0, 200);
    impl_->ws.next_layer().close(ec);
    return "upgrade: HTTP " + std::to_string(res.result_int()) + " " + body;
  }
  return {};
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
          if (ec) return sk.OnEnd(*s, ec.message());
          auto data = im.in.data();
          sk.OnFrame(*s, std::string_view(static_cast<const char*>(data.data()), data.size()));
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
      if (stop) return;
      auto& ws = self->impl_->ws;
      ws.text(true);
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
