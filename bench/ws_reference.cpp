// The yardsticks of bench/ws.sh, measured in the same run as tarvo:
//
//   ws_reference serve PORT [THREADS]
//       a minimal Beast WebSocket server: every upgrade on any path becomes a
//       bare connection that is read and may be written; GET /message_notice?msg=X
//       writes {"type":"notice","data":"X"} to every connection (one shared
//       buffer posted to each connection's strand) and answers at once.
//   ws_reference insert SCHEMA CONCURRENCY SECONDS [LABEL=PID[,PID]...]
//       the chat message INSERT run directly against MariaDB from CONCURRENCY
//       threads, one connection each (see insert_reference.cpp).
//   ws_reference insert-server PORT SCHEMA
//       an HTTP server with a thread and a database connection per client
//       connection that runs that INSERT for every POST /2/message (a form
//       with from_id, to_id and content) and answers {"code":200,"msg":"ok"}:
//       no thread hands anything to another, the least that any HTTP front of
//       the database adds to a message.
//   ws_reference post PORT CONCURRENCY SECONDS [LABEL=PID[,PID]...]
//       CONCURRENCY threads that POST /2/message to 127.0.0.1:PORT, each on its
//       own keep-alive connection, waiting for every answer.
// Both loads run a second of warm-up before their SECONDS; the processes
// named LABEL=PID (the servers, the database) are read at the window's ends,
// and their CPU and voluntary switches per answer printed (see wsload/usage.h).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "wsload/insert_reference.h"
#include "wsload/post_load.h"
#include "wsload/measure.h"
#include "wsload/text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

class Connection;

// Every open WebSocket connection, for the broadcast.
class Registry {
 public:
  void Add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    open_.insert(c);
  }
  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(mu_);
    return {open_.begin(), open_.end()};
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Connection>> open_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Registry& registry) : ws_(std::move(socket)), registry_(registry) {}

  void Accept(http::request<http::string_body> req) {
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->registry_.Add(self);
      self->Read();
    });
  }

  // Queues one text frame; safe from any thread.
  void Send(std::shared_ptr<const std::string> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->WriteFront();
    });
  }

 private:
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->registry_.Remove(self);
      self->in_.consume(self->in_.size());
      self->Read();
    });
  }

  void WriteFront() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.erase(self->queue_.begin());
      if (!self->queue_.empty()) self->WriteFront();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  std::vector<std::shared_ptr<const std::string>> queue_;  // allocates only when used
  Registry& registry_;
};

std::string QueryValue(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      std::string out;
      std::string_view v = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One HTTP connection: keep-alive requests until an upgrade hands the socket over.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, Registry& registry) : socket_(std::move(socket)), registry_(registry) {}

  void Read() {
    req_ = {};
    http::async_read(socket_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->Handle();
    });
  }

 private:
  void Handle() {
    if (websocket::is_upgrade(req_)) {
      std::make_shared<Connection>(std::move(socket_), registry_)->Accept(std::move(req_));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->keep_alive(req_.keep_alive());
    res->set(http::field::content_type, "application/json; charset=utf-8");
    std::string_view target = req_.target();
    if (target.substr(0, target.find('?')) == "/message_notice") {
      auto frame = std::make_shared<const std::string>("{\"type\":\"notice\",\"data\":" +
                                                       JsonText(QueryValue(target, "msg")) + "}");
      for (auto& c : registry_.Snapshot()) c->Send(frame);
      res->body() = R"({"code":200,"msg":"ok"})";
    } else {
      res->result(http::status::not_found);
      res->body() = "404 page not found";
    }
    res->prepare_payload();
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return;
      self->Read();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  Registry& registry_;
};

void AcceptLoop(tcp::acceptor& acceptor, net::io_context& ioc, Registry& registry) {
  acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<HttpConnection>(std::move(socket), registry)->Read();
    AcceptLoop(acceptor, ioc, registry);
  });
}

// One client connection of insert-server, served on its own thread.
void ServeInserts(tcp::socket socket, const std::string& schema) {
  wsload::MessageInserter db(schema);
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json; charset=utf-8");
    if (req.method() == http::verb::post && req.target() == "/2/message") {
      const std::string form = "?" + req.body();
      bool stored = db.Insert(QueryValue(form, "to_id"), QueryValue(form, "from_id"), QueryValue(form, "content"));
      if (!stored) res.result(http::status::service_unavailable);
      res.body() = stored ? R"({"code":200,"msg":"ok"})" : db.Error();
    } else {
      res.result(http::status::not_found);
      res.body() = "404 page not found";
    }
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

int ServeInsertsOn(unsigned short port, const std::string& schema) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::fprintf(stderr, "ws_reference: inserting on 127.0.0.1:%u\n", port);
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    std::thread(ServeInserts, std::move(socket), schema).detach();
  }
}

int Serve(int argc, char** argv) {
  if (argc < 3) return 1;
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  int threads = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(threads, 1);
  wsload::RaiseOpenFileLimit();

  net::io_context ioc(threads);
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  Registry registry;
  AcceptLoop(acceptor, ioc, registry);
  std::fprintf(stderr, "ws_reference: serving on 127.0.0.1:%u with %d threads\n", port, threads);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}

// LABEL=PID[,PID...] arguments from `first` on: the processes whose spending is printed.
std::vector<wsload::Watched> WatchedFrom(int argc, char** argv, int first) {
  std::vector<wsload::Watched> out;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    wsload::Watched w{arg.substr(0, eq), {}};
    for (const auto& pid : wsload::Split(arg.substr(eq + 1), ',')) w.pids.push_back(std::atol(pid.c_str()));
    if (!w.pids.empty()) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc >= 3) return Serve(argc, argv);
  if (mode == "insert" && argc >= 5) {
    return wsload::RunInsertReference(argv[2], std::atoi(argv[3]), std::atof(argv[4]), WatchedFrom(argc, argv, 5));
  }
  if (mode == "insert-server" && argc == 4) return ServeInsertsOn(static_cast<unsigned short>(std::atoi(argv[2])), argv[3]);
  if (mode == "post" && argc >= 5) {
    return wsload::RunPostLoad(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]),
                               WatchedFrom(argc, argv, 5));
  }
  std::fprintf(stderr,
               "usage: ws_reference serve PORT [THREADS]\n"
               "       ws_reference insert SCHEMA CONCURRENCY SECONDS [LABEL=PID...]   (TARVO_DB_HOST/PORT/USER/PASSWORD)\n"
               "       ws_reference insert-server PORT SCHEMA\n"
               "       ws_reference post PORT CONCURRENCY SECONDS [LABEL=PID...]\n");
  return 1;
}
