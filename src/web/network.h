// Sockets and threads of an engine (internal to web/).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/engine.h"

namespace web {

struct Network {
  explicit Network(const EngineOptions& options);
  ~Network();

  const EngineOptions options;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  net::thread_pool workers;
  std::vector<std::thread> io_threads;
  std::atomic<bool> started{false};
};

// The text form of a peer address: IPv4-mapped IPv6 addresses as plain IPv4.
std::string AddressText(const net::ip::address& address);

}  // namespace web
