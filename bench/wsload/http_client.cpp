/*
 * Runs asynchronous Beast operations to completion on the calling thread, so that a request looks
 * like a plain blocking call. Get and PostForm both end in Send, which connects when nothing is
 * open, then writes the request and reads the answer, each through Step. The open flag and the
 * read buffer outlive a request and must match the socket, so a failed step goes through Drop and
 * comes back as an Answer with status 0.
 */
#include "wsload/http_client.h"

#include <cctype>
#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace wsload {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct HttpClient::Impl {
  net::io_context ioc;
  tcp::endpoint endpoint;
  std::string host;
  std::chrono::milliseconds deadline{30000};
  beast::tcp_stream stream{ioc};
  bool open = false;
  beast::flat_buffer buffer;

  // Runs one asynchronous step on this client's own context, bounded by the
  // deadline: a server that stops answering fails the request instead of
  // holding the thread for ever.
  template <class Start>
  beast::error_code Step(Start start) {
    beast::error_code result = net::error::would_block;
    stream.expires_after(deadline);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once its work is done; without restart() the next step
    // would return at once with would_block.
    ioc.restart();
    ioc.run();
    return result;
  }

  void Drop() {
    beast::error_code ignored;
    stream.socket().close(ignored);
    open = false;
  }

  Answer Send(http::verb verb, const std::string& target, const std::string* form, const Headers& headers) {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, host);
    req.keep_alive(true);
    for (const auto& [name, value] : headers) req.set(name, value);
    if (form) {
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.body() = *form;
    }
    req.prepare_payload();

    // A kept connection the server has closed meanwhile fails at once; one
    // fresh connection is tried before giving up.
    Answer answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = open;
      if (!reused) {
        // Bytes left from the previous connection would otherwise be parsed as the start of the
        // next answer.
        buffer.clear();
        auto ec = Step([&](auto done) { stream.async_connect(endpoint, done); });
        if (ec) {
          Drop();
          return Answer{0, {}, "connect: " + ec.message()};
        }
        open = true;
        stream.socket().set_option(tcp::no_delay(true), ec);
      }
      http::response<http::string_body> res;
      auto ec = Step([&](auto done) { http::async_write(stream, req, done); });
      if (!ec) ec = Step([&](auto done) { http::async_read(stream, buffer, res, done); });
      if (ec) {
        Drop();
        answer = Answer{0, {}, "request: " + ec.message()};
        // Only a reused connection earns a second attempt. Drop cleared open, so that attempt
        // connects afresh and returns whatever happens. A timeout is final, as the full wait has
        // been spent.
        if (reused && ec != beast::error::timeout) continue;
        return answer;
      }
      if (!res.keep_alive()) Drop();
      return Answer{static_cast<int>(res.result_int()), std::move(res.body()), {}};
    }
    return answer;
  }
};

HttpClient::HttpClient(const std::string& host, unsigned short port, std::chrono::milliseconds deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->deadline = deadline;
  // make_address takes numeric addresses only and throws on a name such as localhost.
  impl_->endpoint = tcp::endpoint(net::ip::make_address(host), port);
  impl_->host = host + ":" + std::to_string(port);
}

HttpClient::~HttpClient() = default;

Answer HttpClient::Get(const std::string& target, const Headers& headers) {
  return impl_->Send(http::verb::get, target, nullptr, headers);
}

Answer HttpClient::PostForm(const std::string& target, const std::string& form, const Headers& headers) {
  return impl_->Send(http::verb::post, target, &form, headers);
}

std::string UrlEncode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift must give an index of
  // 0 to 15: byte 0xE9 becomes %E9, a space %20.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace wsload
