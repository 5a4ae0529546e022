// Builds and dispatches requests against an engine without a socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/body_store.h"
#include "web/context.h"
#include "web/engine.h"
#include "web/url.h"

namespace testsupport {

// Builds a request from plain strings, runs it through the engine's Dispatch and hands back
// status, headers and body. The string form of Send goes through MakeRequest and then the other
// Send.
struct Answer {
  int status = 0;
  web::Headers headers;
  std::string body;
};

inline web::Request MakeRequest(std::string method, std::string target,
                                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                                std::string remote_ip = "127.0.0.1") {
  web::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // Reads req.target, not the parameter, which has been moved from by now.
  web::SplitTarget(req.target, &req.path, &req.raw_query);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = web::BodyStore::FromString(std::move(body));
  req.remote_ip = std::move(remote_ip);
  return req;
}

inline Answer Send(web::Engine& engine, web::Request req) {
  web::Context ctx(engine, std::move(req), nullptr);
  engine.Dispatch(ctx);
  Answer a;
  // The context ends with this call, so the results are copied out of it.
  a.status = ctx.Resp().status;
  a.headers = ctx.Resp().headers;
  a.body = ctx.Resp().body;
  return a;
}

inline Answer Send(web::Engine& engine, std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  return Send(engine, MakeRequest(std::move(method), std::move(target), std::move(headers), std::move(body)));
}

}  // namespace testsupport
