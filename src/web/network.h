// Sockets and threads of an engine (internal to web/).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <optional>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/engine.h"

namespace web {

// Each connection's strand, by its concrete type: a type-erased executor that
// holds a strand is copied to the heap at every operation and completion.
using ConnectionStrand = net::strand<net::io_context::executor_type>;
using ConnectionSocket = tcp::socket::rebind_executor<ConnectionStrand>::other;

// Connections of each address that have not sent a request yet.
class PendingCounts {
 public:
  // False (nothing counted) when `ip` has `cap` already.
  bool Enter(const std::string& ip, unsigned cap);
  void Leave(const std::string& ip);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, unsigned> counts_;
};

struct Network {
  explicit Network(const EngineOptions& options);
  ~Network();

  const EngineOptions options;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  net::thread_pool workers;
  std::vector<std::thread> io_threads;
  std::atomic<bool> started{false};
  PendingCounts pending;
  int descriptor_ceiling = 0;  // accepted sockets at or above this are refused
};

// The text form of a peer address: IPv4-mapped IPv6 addresses as plain IPv4.
std::string AddressText(const net::ip::address& address);

}  // namespace web
