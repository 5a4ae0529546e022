// The network half of the engine: accepting, reading requests, handing them
// to the worker pool, writing answers, and the WebSocket hand-over.
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <tuple>

#include "web/answer_text.h"
#include "web/body_store.h"
#include "web/cores.h"
#include "web/engine_impl.h"
#include "web/http_date.h"
#include "web/log_lines.h"
#include "web/multipart.h"
#include "web/network.h"
#include "web/request_head.h"
#include "web/thread_name.h"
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

// Closes a connection that is not served, with a reset rather than a slow end.
void Refuse(ConnectionSocket& socket) {
  beast::error_code ignored;
  socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Read sizes: Beast reads no more than the free space of the buffer, so the
// buffer gets room for large pieces while a body is read.
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kKeptBufferSize = 16 * 1024;
constexpr std::size_t kFirstReadSize = 4 * 1024;
constexpr std::chrono::seconds kLingerTime{2};

// Oldest idle connections closed at once when an accepted socket meets the
// descriptor ceiling, so that the next accepts find room.
constexpr std::size_t kReclaimBatch = 16;

class HttpSession : public std::enable_shared_from_this<HttpSession>, public AnswerSink, public IdleConnection {
 public:
  HttpSession(ConnectionSocket&& socket, Engine& engine, Network& network, std::string remote_ip, std::uint16_t remote_port)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        engine_(engine),
        network_(network),
        options_(network.options),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port) {
    network_.counts.http.fetch_add(1, std::memory_order_relaxed);
  }

  ~HttpSession() {
    LeavePending();
    network_.counts.http.fetch_sub(1, std::memory_order_relaxed);
    Answered();
    if (waiting_) network_.idle.Remove(this);
  }

  std::shared_ptr<IdleConnection> Keep() override { return weak_from_this().lock(); }

  void Reclaim() override {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      // Bytes of a request may have come meanwhile: that connection stays.
      if (self->waiting_) self->Close();
    });
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Counts this connection among its address's connections without a request.
  bool EnterPending() {
    pending_ = network_.pending.Enter(remote_ip_, options_.pending_per_address);
    return pending_;
  }

 private:
  void LeavePending() {
    if (pending_) network_.pending.Leave(remote_ip_);
    pending_ = false;
  }

  // The request under way is answered, or will never be.
  void Answered() {
    if (counted_) network_.requests.Leave();
    counted_ = false;
  }

  void ReadHeader() {
    string_parser_.reset();
    file_parser_.reset();
    // A handshake that its handler did not take must not serve a later request.
    upgrade_request_.reset();
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    // The route's limit is applied once the path is known.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    received_ = 0;
    started_ = false;
    // A new connection has as long for its request as for any other; a kept
    // alive one may wait idle first.
    ExpiresAfter(served_ ? options_.idle_timeout : options_.request_timeout);
    if (buffer_.size() > 0) {
      Progress(0);
      return ReadHeaderPart();
    }
    waiting_ = true;
    network_.idle.Add(this);
    // The first bytes are read apart from the parser, which reports nothing
    // before a whole header: a connection stops counting as idle with the
    // first byte of its request.
    socket_.async_read_some(buffer_.prepare(kFirstReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->LeaveIdle();
      if (ec) return self->Fail(ec);
      self->buffer_.commit(n);
      self->received_ += n;
      self->ParseFirstBytes();
    });
  }

  // A whole header in the first read (the common case) goes on at once,
  // without another trip through the parser's read.
  void ParseFirstBytes() {
    beast::error_code ec;
    std::size_t used = header_parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return Fail(ec);
    if (!header_parser_->is_header_done()) return ReadHeaderPart();
    // The request's time starts with its complete header, as for one read by the parser.
    Progress(0);
    OnHeader();
  }

  void LeaveIdle() {
    if (!waiting_) return;
    waiting_ = false;
    network_.idle.Remove(this);
  }

  void ReadHeaderPart() {
    http::async_read_some(socket_, buffer_, *header_parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Fail(ec);
      self->Progress(n);
      if (self->header_parser_->is_header_done()) return self->OnHeader();
      self->ReadHeaderPart();
    });
  }

  // Moves the deadline of the request under way: its start plus the request
  // timeout plus the time its bytes so far earn at the minimum rate.
  void Progress(std::size_t bytes) {
    if (!started_) {
      started_ = true;
      started_at_ = std::chrono::steady_clock::now();
      if (!counted_) network_.requests.Enter();
      counted_ = true;
    }
    received_ += bytes;
    auto earned = std::chrono::milliseconds(options_.min_rate ? received_ * 1000 / options_.min_rate : 0);
    ExpiresAt(started_at_ + options_.request_timeout + earned);
  }

  void OnHeader() {
    auto& header = header_parser_->get();
    keep_alive_ = header.keep_alive();
    version_ = header.version();
    head_ = header.method() == http::verb::head;
    LeavePending();
    if (!AcceptableHead(header, header_parser_->chunked())) return WriteErrorAndClose(400, "400 Bad Request");
    if (!SplitTarget(header.target(), &path_, &raw_query_)) return WriteErrorAndClose(400, "400 Bad Request");

    // Found once: the limit now, the chain when the request is complete.
    route_ = engine_.Resolve(header.method_string(), path_);
    std::uint64_t limit = route_.body_limit;
    if (IsUrlEncoded(header[http::field::content_type])) limit = std::min(limit, kUrlEncodedLimit);
    auto length = header_parser_->content_length();
    if (length && *length > limit) return WriteErrorAndClose(413, "413 Request Entity Too Large");
    bool spill = header_parser_->chunked() || (length && *length > options_.memory_body_limit);
    bool expects_continue = ::strcasecmp(std::string(header[http::field::expect]).c_str(), "100-continue") == 0;
    if (spill) {
      int fd = CreateSpillFile();
      if (fd < 0) return WriteErrorAndClose(500, "");
      file_parser_.emplace(std::move(*header_parser_));
      file_parser_->body_limit(limit);
      file_parser_->get().body().file().native_handle(fd);
    } else {
      string_parser_.emplace(std::move(*header_parser_));
      string_parser_->body_limit(limit);
    }
    header_parser_.reset();
    bool body_pending = spill ? !file_parser_->is_done() : !string_parser_->is_done();
    if (body_pending && buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    if (expects_continue && body_pending) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      ExpiresAfter(options_.idle_timeout);
      http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->Shutdown();
        // The client waited for this answer: its body's time starts now.
        self->started_at_ = std::chrono::steady_clock::now();
        self->received_ = 0;
        self->Progress(0);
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

  template <class Parser>
  void ReadBodyPart(Parser& parser) {
    if (parser.is_done()) return OnRequest();
    http::async_read_some(socket_, buffer_, parser, [self = shared_from_this(), &parser](beast::error_code ec, std::size_t n) {
      if (ec) return self->Fail(ec);
      self->Progress(n);
      self->ReadBodyPart(parser);
    });
  }

  void OnRequest() {
    ExpiresAt(kNever);
    served_ = true;
    // An idle keep-alive connection keeps no large buffer (small ones are reused).
    if (buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
    Request req;
    req.path = std::move(path_);
    req.raw_query = std::move(raw_query_);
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
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;

    if (options_.inline_handlers || (options_.inline_unrouted && route_.chain == nullptr)) {
      // Handlers that never block run here, without two thread hops; their
      // log lines leave in one write before the answer does.
      Context ctx(engine_, std::move(req), nullptr);
      std::optional<Response> now;
      inline_answer_ = &now;
      {
        StdoutBatch lines;
        engine_.Dispatch(ctx, route_, shared_from_this());
      }
      inline_answer_ = nullptr;
      if (now) WriteResponse(*now);
      return;
    }
    network_.workers.Post([self = shared_from_this(), req = std::move(req), route = route_]() mutable {
      Context ctx(self->engine_, std::move(req), [self](Context& c, const Context::BeforeHandshake& before) { return self->Upgrade(c, before); });
      Engine& engine = self->engine_;
      engine.Dispatch(ctx, route, std::move(self));
    });
  }

  // Every final answer comes here, from whichever thread gives it. One given
  // while this loop still runs its chain inline waits for the chain's log
  // lines; any other is written by the connection's loop.
  void Answer(Response&& answer) override {
    if (socket_.get_executor().running_in_this_thread() && inline_answer_ != nullptr) {
      inline_answer_->emplace(std::move(answer));
      return;
    }
    auto resp = std::make_shared<Response>(std::move(answer));
    net::post(socket_.get_executor(), [self = shared_from_this(), resp] {
      // A handshake that its handler failed leaves no HTTP connection to answer on.
      if (self->handed_over_) return;
      self->WriteResponse(*resp);
    });
  }

  // Runs on a worker thread, inside the handler.
  std::shared_ptr<WsConn> Upgrade(Context& ctx, const Context::BeforeHandshake& before) {
    if (!upgrade_request_ || !websocket::is_upgrade(*upgrade_request_)) {
      ctx.String(400, "Bad Request");
      return nullptr;
    }
    // A page that connects to a server going away would be cut again at once.
    if (network_.draining) {
      ctx.String(503, "Service Unavailable");
      return nullptr;
    }
    // Counted by the client's address, so that a trusted proxy's connections
    // count for the clients behind it.
    std::string client = ctx.ClientIp();
    if (!network_.upgraded.Enter(client, options_.upgraded_per_address)) {
      ctx.String(429, "429 Too Many Requests");
      return nullptr;
    }
    auto slot = std::make_shared<AddressSlot>(network_.upgraded, std::move(client));
    auto made = std::make_shared<std::promise<std::shared_ptr<WsSession>>>();
    auto request = std::make_shared<http::request<http::string_body>>();
    auto session = made->get_future();
    net::post(socket_.get_executor(), [self = shared_from_this(), made, request, slot]() mutable {
      self->handed_over_ = true;
      self->ExpiresAt(kNever);
      *request = std::move(*self->upgrade_request_);
      self->upgrade_request_.reset();
      made->set_value(
          std::make_shared<WsSession>(self->MoveToWsLoop(), self->network_, self->remote_ip_, std::move(slot)));
    });
    auto ws = session.get();
    if (before) before(ws);
    auto accepted = std::make_shared<std::promise<bool>>();
    auto result = accepted->get_future();
    ws->Accept(std::move(*request), [accepted](bool ok) { accepted->set_value(ok); });
    return result.get() ? ws : nullptr;
  }

  // On the connection's loop: the socket leaves this loop's poller for one
  // of the WebSocket loops.
  tcp::socket MoveToWsLoop() {
    beast::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    tcp::socket::native_handle_type fd = socket_.release(ec);
    tcp::socket moved(network_.NextWsLoop());
    if (!ec) moved.assign(protocol, fd, ec);
    // A socket that could not move is closed; the handshake on it fails as
    // on a closed connection.
    if (ec && fd >= 0) ::close(fd);
    return moved;
  }

  template <class Message>
  void FillHeaders(Message& msg, const Response& resp) {
    for (const auto& [name, value] : resp.headers.All()) {
      if (WritableHeader(name, value)) msg.insert(name, value);
    }
    if (!resp.headers.Has("Date")) msg.set(http::field::date, HttpDateNow());
    msg.keep_alive(keep_alive_);
  }

  void WriteResponse(const Response& resp) {
    if (network_.draining) keep_alive_ = false;
    auto text = std::make_shared<std::string>();
    if (AppendAnswerText(resp, version_, keep_alive_, head_, *text)) return SendText(std::move(text));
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

  void SendText(std::shared_ptr<std::string> text) {
    ExpiresAfter(options_.idle_timeout);
    net::async_write(socket_, net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      self->Sent(ec, !self->keep_alive_);
    });
  }

  template <class Message>
  void Send(std::shared_ptr<Message> msg) {
    ExpiresAfter(options_.idle_timeout);
    http::async_write(socket_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      self->Sent(ec, msg->need_eof() || !self->keep_alive_);
    });
  }

  void Sent(beast::error_code ec, bool close) {
    Answered();
    // Part of the answer may be out already: no second answer, just close.
    if (ec) return Shutdown();
    if (linger_) return Linger();
    if (close) return Shutdown();
    ReadHeader();
  }

  void WriteErrorAndClose(int status, std::string body) {
    keep_alive_ = false;
    linger_ = true;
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

  // After an error answer the client may still be sending: closing with its
  // bytes unread would reset the connection and could destroy the answer
  // before the client read it. So its bytes are read and dropped for a while.
  void Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    ExpiresAfter(kLingerTime);
    buffer_.clear();
    Drain();
  }

  void Drain() {
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    socket_.async_read_some(buffer_.prepare(kBodyReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  void Close() {
    LeaveIdle();
    beast::error_code ignored;
    socket_.close(ignored);
    deadline_ = kNever;
    Answered();
  }

  // The connection's deadline. Moving it costs no timer operation: the one
  // timer wakes at the deadline it was last armed for, and then either closes
  // the connection or sleeps again until the deadline now in force. Only an
  // earlier deadline re-arms it at once.
  void ExpiresAfter(std::chrono::steady_clock::duration d) { ExpiresAt(std::chrono::steady_clock::now() + d); }

  void ExpiresAt(std::chrono::steady_clock::time_point when) {
    deadline_ = when;
    if (when == kNever || (timer_armed_ && timer_expiry_ <= when)) return;
    ArmTimer(when);
  }

  void ArmTimer(std::chrono::steady_clock::time_point when) {
    timer_armed_ = true;
    timer_expiry_ = when;
    timer_.expires_at(when);
    // A weak reference: a timer's wait keeps no finished connection alive.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;  // re-armed or destroyed
      auto self = weak.lock();
      if (!self) return;
      self->timer_armed_ = false;
      if (self->deadline_ == kNever) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->ArmTimer(self->deadline_);
      // What waits on the socket ends with an error and closes the connection.
      self->Close();
    });
  }

  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  ConnectionSocket socket_;
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, ConnectionStrand> timer_;
  std::chrono::steady_clock::time_point deadline_ = kNever;
  std::chrono::steady_clock::time_point timer_expiry_;
  bool timer_armed_ = false;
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
  std::string path_;
  std::string raw_query_;
  bool pending_ = false;
  bool waiting_ = false;  // for the first byte of a request, in network_.idle
  bool counted_ = false;  // in network_.requests
  bool served_ = false;   // a request was read on this connection
  bool started_ = false;  // bytes of the current request arrived
  std::chrono::steady_clock::time_point started_at_;
  std::uint64_t received_ = 0;
  bool keep_alive_ = true;
  bool linger_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool handed_over_ = false;
  Route route_;  // of the request under way
  // While a chain runs on this loop: where its answer waits for the chain's log lines.
  std::optional<Response>* inline_answer_ = nullptr;
};

void Accept(Engine& engine, Network& network) {
  network.acceptor->async_accept(net::make_strand(network.NextLoop().get_executor()), [&engine, &network](beast::error_code ec, ConnectionSocket socket) {
    if (ec == net::error::operation_aborted || !network.acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(network.Acceptor(), std::chrono::milliseconds(50));
      timer->async_wait([&engine, &network, timer](beast::error_code) { Accept(engine, network); });
      return;
    }
    Accept(engine, network);
    // Descriptors are handed out lowest first: one this high means that all
    // below it are taken, and the rest is kept for the process's other needs.
    // Connections that wait for a request make room first; this one is
    // served while the descriptors they give back come free.
    const int fd = socket.native_handle();
    if (fd >= network.descriptor_hard_ceiling) return Refuse(socket);
    if (fd >= network.descriptor_ceiling && network.idle.ReclaimOldest(kReclaimBatch) == 0) return Refuse(socket);
    beast::error_code peer_ec;
    auto endpoint = socket.remote_endpoint(peer_ec);
    if (peer_ec) return;
    std::string ip = AddressText(endpoint.address());
    bool counted = !engine.IsTrustedProxy(ip);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(std::move(socket), engine, network, std::move(ip), endpoint.port());
    if (counted && !session->EnterPending()) return;  // closed with the session
    session->Start();
  });
}

// The ceiling and the hard ceiling of accepted descriptors.
std::pair<int, int> DescriptorCeilings(unsigned reserve) {
  constexpr int kNone = std::numeric_limits<int>::max();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {kNone, kNone};
  auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
  // A small limit keeps at least half of itself for connections.
  std::uint64_t keep = std::min<std::uint64_t>(reserve, soft / 2);
  auto clamp = [](std::uint64_t n) { return static_cast<int>(std::min<std::uint64_t>(n, kNone)); };
  return {clamp(soft - keep), clamp(soft - keep / 2)};
}

unsigned DefaultIoThreads() { return std::max(2u, UsableCores()); }

}  // namespace

bool OnIoThread() { return io_thread; }

std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool AddressCounts::Enter(const std::string& ip, unsigned cap) {
  std::lock_guard lock(mu_);
  unsigned& n = counts_[ip];
  if (n >= cap) {
    if (n == 0) counts_.erase(ip);
    return false;
  }
  ++n;
  return true;
}

void AddressCounts::Leave(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

void IdleConnections::Add(IdleConnection* c) {
  std::lock_guard lock(mu_);
  c->prev_ = tail_;
  c->next_ = nullptr;
  if (tail_) tail_->next_ = c;
  else head_ = c;
  tail_ = c;
  c->linked_ = true;
}

void IdleConnections::Remove(IdleConnection* c) {
  std::lock_guard lock(mu_);
  if (c->linked_) unlink(c);
}

void IdleConnections::unlink(IdleConnection* c) {
  if (c->prev_) c->prev_->next_ = c->next_;
  else head_ = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  else tail_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
  c->linked_ = false;
}

std::size_t IdleConnections::ReclaimOldest(std::size_t n) {
  std::vector<std::shared_ptr<IdleConnection>> taken;
  {
    std::lock_guard lock(mu_);
    while (head_ && taken.size() < n) {
      IdleConnection* c = head_;
      unlink(c);
      // One being destroyed waits in Remove for this lock, and then finds itself out.
      if (auto kept = c->Keep()) taken.push_back(std::move(kept));
    }
  }
  for (auto& c : taken) c->Reclaim();
  return taken.size();
}

void RequestCount::Leave() {
  if (n_.fetch_sub(1) != 1 || !waited_) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::size_t RequestCount::WaitNone(std::chrono::steady_clock::time_point deadline) {
  waited_ = true;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return n_.load() == 0; });
  return n_.load();
}

Network::Network(const EngineOptions& opts)
    : options(opts), workers(opts.worker_threads ? opts.worker_threads : 64, 0, [](const std::string& what) {
        WriteStderrLine(what.empty() ? "web worker: a task failed" : "web worker: a task failed: " + what);
      }, "worker") {
  const unsigned n = options.io_threads ? options.io_threads : DefaultIoThreads();
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    keep_running.push_back(net::make_work_guard(*loops.back()));
  }
  const unsigned ws = options.ws_io_threads ? options.ws_io_threads : n;
  for (unsigned i = 0; i < ws; ++i) {
    ws_loops.push_back(std::make_unique<net::io_context>(1));
    keep_running.push_back(net::make_work_guard(*ws_loops.back()));
  }
}

Network::~Network() {
  for (auto& loop : loops) loop->stop();
  for (auto& loop : ws_loops) loop->stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  workers.Stop();
  workers.Join();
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
  network.acceptor.emplace(network.Acceptor());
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

EngineCounts Engine::Counts() const {
  const auto& c = impl_->network->counts;
  return {c.http.load(std::memory_order_relaxed), c.ws.load(std::memory_order_relaxed),
          c.ws_closed_slow.load(std::memory_order_relaxed), c.ws_sends_refused.load(std::memory_order_relaxed)};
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
  std::tie(network.descriptor_ceiling, network.descriptor_hard_ceiling) = DescriptorCeilings(options_.descriptor_reserve);
  Accept(*this, network);
  auto run = [&network](net::io_context& loop, std::string label) {
    network.io_threads.emplace_back([&loop, label = std::move(label)] {
      NameThisThread(label);
      io_thread = true;
      loop.run();
    });
  };
  for (std::size_t i = 0; i < network.loops.size(); ++i) run(*network.loops[i], "io-" + std::to_string(i));
  for (std::size_t i = 0; i < network.ws_loops.size(); ++i) run(*network.ws_loops[i], "ws-io-" + std::to_string(i));
}

void Engine::Serve() {
  Start();
  for (auto& t : impl_->network->io_threads) {
    if (t.joinable()) t.join();
  }
}

void Engine::StopAccepting() {
  Network& network = *impl_->network;
  network.draining = true;
  auto close = [&network] {
    beast::error_code ignored;
    if (network.acceptor) network.acceptor->close(ignored);
  };
  if (!network.started) return close();
  // The acceptor belongs to the first loop: closed there, and closed when this returns.
  std::promise<void> closed;
  net::post(network.Acceptor(), [&] {
    close();
    closed.set_value();
  });
  closed.get_future().wait();
}

std::size_t Engine::WaitForRequests(std::chrono::steady_clock::time_point deadline) {
  return impl_->network->requests.WaitNone(deadline);
}

void Engine::Stop() {
  Network& network = *impl_->network;
  net::post(network.Acceptor(), [&network] {
    beast::error_code ignored;
    if (network.acceptor) network.acceptor->close(ignored);
  });
  for (auto& loop : network.loops) loop->stop();
  for (auto& loop : network.ws_loops) loop->stop();
}

}  // namespace web
