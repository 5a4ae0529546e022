// Engine state shared by the routing and the network halves of web/.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/engine.h"
#include "web/file_serving.h"
#include "web/templates.h"
#include "web/trusted_proxies.h"

namespace web {

struct Network;  // sockets and threads; defined with the network code

struct Engine::Impl {
  struct StaticMount {
    std::string prefix;  // "/static", no trailing slash
    std::string root;
    StaticOptions options;
    HandlersChain chain;  // the steps in force when mounted, then the file handler
  };

  std::map<std::string, std::map<std::string, HandlersChain, std::less<>>, std::less<>> routes;
  std::vector<StaticMount> statics;
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> body_limits;
  // The global steps, then the 404 answer.
  HandlersChain not_found{NotFound};
  Templates templates;
  TrustedProxies proxies;
  std::unique_ptr<Network> network;
  AnswerObserver observer;

  ~Impl();
};

}  // namespace web
