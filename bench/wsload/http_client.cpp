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
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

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
      beast::error_code ec;
      bool reused = socket.is_open();
      if (!reused) {
        buffer.clear();
        socket.connect(endpoint, ec);
        if (ec) return Answer{0, {}, "connect: " + ec.message()};
        socket.set_option(tcp::no_delay(true), ec);
      }
      http::response<http::string_body> res;
      http::write(socket, req, ec);
      if (!ec) http::read(socket, buffer, res, ec);
      if (ec) {
        socket.close(ec);
        answer = Answer{0, {}, "request: " + ec.message()};
        if (reused) continue;
        return answer;
      }
      if (!res.keep_alive()) socket.close(ec);
      return Answer{static_cast<int>(res.result_int()), std::move(res.body()), {}};
    }
    return answer;
  }
};

HttpClient::HttpClient(const std::string& host, unsigned short port) : impl_(std::make_unique<Impl>()) {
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
