// The network half of the engine: accepting, reading requests, handing them
// to the worker pool, writing answers, and the WebSocket hand-over.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>

#include "web/body_store.h"
#include "web/engine_impl.h"
#include "web/http_date.h"
#include "web/network.h"
#include "web/url.h"
#include "web/ws_session.h"

namespace web {

namespace {

thread_local bool io_thread = false;

// Read size while a large body streams to its spill file.
constexpr std::size_t kSpillReadSize = 256 * 1024;

// A response body that is a byte range of an open file, read with pread.
struct FileRangeBody {
  struct value_type {
    std::shared_ptr<Response::FileRange> file;
  };

  static std::uint64_t size(const value_type& v) { return v.file ? v.file->length : 0; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) {
      position_ = body_.file->offset;
      remain_ = body_.file->length;
      ec = {};
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      if (remain_ == 0) {
        ec = {};
        return boost::none;
      }
      std::size_t amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof buffer_));
      ssize_t n;
      do {
        n = ::pread(body_.file->fd, buffer_, amount, static_cast<off_t>(position_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ec = n < 0 ? beast::error_code(errno, boost::system::system_category()) : beast::error_code(http::error::short_read);
        return boost::none;
      }
      position_ += static_cast<std::uint64_t>(n);
      remain_ -= static_cast<std::uint64_t>(n);
      ec = {};
      return {{const_buffers_type(buffer_, static_cast<std::size_t>(n)), remain_ > 0}};
    }

   private:
    const value_type& body_;
    std::uint64_t position_ = 0;
    std::uint64_t remain_ = 0;
    char buffer_[64 * 1024];
  };
};

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A line break in a header would let its text write headers (or a body) of its own.
bool WritableHeader(std::string_view name, std::string_view value) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  return !name.empty() && name.find_first_of(kBreaks) == std::string_view::npos &&
         name.find(':') == std::string_view::npos && value.find_first_of(kBreaks) == std::string_view::npos;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Engine& engine, Network& network)
      : stream_(std::move(socket)), engine_(engine), network_(network), options_(network.options) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = AddressText(endpoint.address());
      remote_port_ = endpoint.port();
    }
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    string_parser_.reset();
    file_parser_.reset();
    // A handshake that its handler did not take must not serve a later request.
    upgrade_request_.reset();
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    header_parser_->body_limit(options_.body_limit);
    stream_.expires_after(options_.idle_timeout);
    http::async_read_header(stream_, buffer_, *header_parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto& header = header_parser_->get();
    keep_alive_ = header.keep_alive();
    version_ = header.version();
    head_ = header.method() == http::verb::head;
    auto length = header_parser_->content_length();
    bool spill = header_parser_->chunked() || (length && *length > options_.memory_body_limit);
    bool expects_continue = ::strcasecmp(std::string(header[http::field::expect]).c_str(), "100-continue") == 0;
    if (spill) {
      int fd = CreateSpillFile();
      if (fd < 0) return WriteErrorAndClose(500, "");
      file_parser_.emplace(std::move(*header_parser_));
      file_parser_->get().body().file().native_handle(fd);
    } else {
      string_parser_.emplace(std::move(*header_parser_));
    }
    header_parser_.reset();
    bool body_pending = spill ? !file_parser_->is_done() : !string_parser_->is_done();
    if (expects_continue && body_pending) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->Shutdown();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (file_parser_) {
      // Each read fills at most the buffer's free capacity, which after the
      // header is often below a kilobyte: room for large reads keeps a big
      // upload from taking one read, timer and strand hop per kilobyte.
      buffer_.reserve(kSpillReadSize);
      return ReadBodyPart(*file_parser_);
    }
    ReadBodyPart(*string_parser_);
  }

  // Reads the body piece by piece, so the idle timeout applies to each piece
  // rather than to the whole upload.
  template <class Parser>
  void ReadBodyPart(Parser& parser) {
    if (parser.is_done()) return OnRequest();
    stream_.expires_after(options_.idle_timeout);
    http::async_read_some(stream_, buffer_, parser, [self = shared_from_this(), &parser](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->ReadBodyPart(parser);
    });
  }

  void OnRequest() {
    stream_.expires_never();
    Request req;
    auto fill = [&](auto& message) {
      req.method = std::string(message.method_string());
      req.target = std::string(message.target());
      for (const auto& field : message) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    };
    if (file_parser_) {
      auto& message = file_parser_->get();
      fill(message);
      int fd = ::dup(message.body().file().native_handle());
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return WriteErrorAndClose(500, "");
      }
      req.body = BodyStore::FromFile(fd, static_cast<std::uint64_t>(st.st_size));
      file_parser_.reset();
      buffer_.shrink_to_fit();  // an idle keep-alive connection keeps no large buffer
    } else {
      auto& message = string_parser_->get();
      fill(message);
      // A handshake carries no body; one that does is an ordinary request.
      if (websocket::is_upgrade(message) && message.body().empty()) {
        upgrade_request_ = string_parser_->release();
      } else {
        req.body = BodyStore::FromString(std::move(message.body()));
      }
      string_parser_.reset();
    }
    if (!SplitTarget(req.target, &req.path, &req.raw_query)) return WriteErrorAndClose(400, "400 Bad Request");
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;

    net::post(network_.workers, [self = shared_from_this(), req = std::move(req)]() mutable {
      Context ctx(self->engine_, std::move(req), [self](Context& c) { return self->Upgrade(c); });
      self->engine_.Dispatch(ctx);
      if (self->handed_over_) return;
      if (const auto& later = ctx.Deferred()) {
        later->Bind(std::move(ctx.Resp()), [self](Response answer) {
          auto resp = std::make_shared<Response>(std::move(answer));
          net::post(self->stream_.get_executor(), [self, resp] { self->WriteResponse(*resp); });
        });
        return;
      }
      auto resp = std::make_shared<Response>(std::move(ctx.Resp()));
      net::post(self->stream_.get_executor(), [self, resp] { self->WriteResponse(*resp); });
    });
  }

  // Runs on a worker thread, inside the handler.
  std::shared_ptr<WsConn> Upgrade(Context& ctx) {
    if (!upgrade_request_ || !websocket::is_upgrade(*upgrade_request_)) {
      ctx.String(400, "Bad Request");
      return nullptr;
    }
    auto promise = std::make_shared<std::promise<std::shared_ptr<WsSession>>>();
    auto result = promise->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), promise] {
      self->handed_over_ = true;
      auto ws = std::make_shared<WsSession>(std::move(self->stream_), self->network_, self->remote_ip_);
      ws->Accept(std::move(*self->upgrade_request_), [ws, promise](bool ok) { promise->set_value(ok ? ws : nullptr); });
      self->upgrade_request_.reset();
    });
    return result.get();
  }

  template <class Message>
  void FillHeaders(Message& msg, const Response& resp) {
    for (const auto& [name, value] : resp.headers.All()) {
      if (WritableHeader(name, value)) msg.insert(name, value);
    }
    if (!resp.headers.Has("Date")) msg.set(http::field::date, HttpDate(std::time(nullptr)));
    msg.keep_alive(keep_alive_);
  }

  void WriteResponse(const Response& resp) {
    std::uint64_t length = resp.file ? resp.file->length : resp.body.size();
    if (resp.file && !head_ && !NoBodyStatus(resp.status)) {
      auto msg = std::make_shared<http::response<FileRangeBody>>();
      msg->version(version_);
      msg->result(static_cast<unsigned>(resp.status));
      FillHeaders(*msg, resp);
      msg->body().file = resp.file;
      msg->content_length(length);
      return Send(msg);
    }
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(resp.status));
    FillHeaders(*msg, resp);
    if (!NoBodyStatus(resp.status)) {
      msg->content_length(length);
      if (!head_) msg->body() = resp.body;
    }
    Send(msg);
  }

  template <class Message>
  void Send(std::shared_ptr<Message> msg) {
    stream_.expires_after(options_.idle_timeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      // Part of the answer may be out already: no second answer, just close.
      if (ec) return self->Shutdown();
      if (msg->need_eof() || !self->keep_alive_) return self->Shutdown();
      self->ReadHeader();
    });
  }

  void WriteErrorAndClose(int status, std::string body) {
    keep_alive_ = false;
    Response resp;
    resp.status = status;
    if (!body.empty()) resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.headers.Set("Connection", "close");
    resp.body = std::move(body);
    head_ = false;
    WriteResponse(resp);
  }

  void Fail(beast::error_code ec) {
    if (ec == http::error::header_limit) return WriteErrorAndClose(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return WriteErrorAndClose(413, "413 Request Entity Too Large");
    if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return WriteErrorAndClose(400, "400 Bad Request");
    }
    Shutdown();
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Engine& engine_;
  Network& network_;
  const EngineOptions& options_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> string_parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::optional<http::request<http::string_body>> upgrade_request_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  bool handed_over_ = false;
};

void Accept(Engine& engine, Network& network) {
  network.acceptor->async_accept(net::make_strand(network.ioc), [&engine, &network](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !network.acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(network.ioc, std::chrono::milliseconds(50));
      timer->async_wait([&engine, &network, timer](beast::error_code) { Accept(engine, network); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), engine, network)->Start();
    Accept(engine, network);
  });
}

unsigned DefaultIoThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

bool OnIoThread() { return io_thread; }

std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Network::Network(const EngineOptions& opts)
    : options(opts), workers(opts.worker_threads ? opts.worker_threads : 64) {}

Network::~Network() {
  ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  workers.stop();
  workers.join();
}

Engine::Impl::~Impl() = default;

Engine::Engine(EngineOptions options) : RouterGroup(this, "", {}), options_(options), impl_(std::make_unique<Impl>()) {
  impl_->network = std::make_unique<Network>(options_);
}

Engine::~Engine() = default;

bool Engine::Listen(const std::string& host, const std::string& port, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "listen tcp " + host + ":" + port + ": " + why;
    return false;
  };
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return fail("unknown port");
  }
  beast::error_code ec;
  auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return fail("bad address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  Network& network = *impl_->network;
  network.acceptor.emplace(network.ioc);
  network.acceptor->open(endpoint.protocol(), ec);
  if (!ec) network.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) network.acceptor->bind(endpoint, ec);
  if (!ec) network.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    network.acceptor.reset();
    return fail("bind: " + ec.message());
  }
  return true;
}

unsigned short Engine::BoundPort() const {
  const Network& network = *impl_->network;
  if (!network.acceptor) return 0;
  beast::error_code ec;
  auto endpoint = network.acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Engine::Start() {
  Network& network = *impl_->network;
  if (!network.acceptor || network.started.exchange(true)) return;
  Accept(*this, network);
  unsigned n = options_.io_threads ? options_.io_threads : DefaultIoThreads();
  for (unsigned i = 0; i < n; ++i) {
    network.io_threads.emplace_back([&network] {
      io_thread = true;
      network.ioc.run();
    });
  }
}

void Engine::Serve() {
  Start();
  for (auto& t : impl_->network->io_threads) {
    if (t.joinable()) t.join();
  }
}

void Engine::Stop() {
  Network& network = *impl_->network;
  net::post(network.ioc, [&network] {
    beast::error_code ignored;
    if (network.acceptor) network.acceptor->close(ignored);
  });
  network.ioc.stop();
}

}  // namespace web
