// The request reader: bytes from the wire through Beast's parser, the head
// rules, the target split, and then the chain with form, query and cookie
// reading, as the server does it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/body_store.h"
#include "web/engine.h"
#include "web/request_head.h"
#include "web/url.h"

namespace {

web::Engine& TheEngine() {
  static web::Engine* engine = [] {
    auto* e = new web::Engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1, .request_log = false});
    e->POST("/form", [](web::Context& c) {
      std::string seen = c.PostForm("a") + c.DefaultPostForm("b", "-") + c.Query("q") + c.Cookie("tarvo");
      if (const web::UploadedFile* f = c.FormFile("f")) seen += f->ReadAll();
      c.String(200, seen);
    });
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace web;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  // The first byte says where the rest is cut into two reads; it is not part of the request.
  std::size_t cut = size > 0 ? data[0] % size : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  beast::error_code ec;
  std::size_t used = 0;
  for (std::size_t end : {cut, size}) {
    while (used < end && !ec && !parser.is_done()) {
      std::size_t n = parser.put(net::buffer(data + used, end - used), ec);
      used += n;
      if (ec == http::error::need_more) {  // a line cut in two: the next read completes it
        ec = {};
        break;
      }
      if (n == 0) break;
    }
  }
  if (ec || !parser.is_header_done()) return 0;
  auto& message = parser.get();
  if (!AcceptableHead(message.base(), parser.chunked())) return 0;
  Request req;
  if (!SplitTarget(message.target(), &req.path, &req.raw_query)) return 0;
  if (!parser.is_done()) return 0;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  for (const auto& field : message) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  req.body = BodyStore::FromString(std::move(message.body()));
  req.path = "/form";  // every request reaches the form handler
  Context ctx(TheEngine(), std::move(req), nullptr);
  TheEngine().Dispatch(ctx);
  return 0;
}
