// Sockets and threads of an engine (internal to web/).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <optional>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/engine.h"
#include "web/task_pool.h"

namespace web {

// Each connection's strand, by its concrete type: a type-erased executor that
// holds a strand is copied to the heap at every operation and completion.
using ConnectionStrand = net::strand<net::io_context::executor_type>;
using ConnectionSocket = tcp::socket::rebind_executor<ConnectionStrand>::other;

// Connections of each address in some state (not sent a request yet, upgraded).
class AddressCounts {
 public:
  // False (nothing counted) when `ip` has `cap` already.
  bool Enter(const std::string& ip, unsigned cap);
  void Leave(const std::string& ip);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, unsigned> counts_;
};

// One connection counted in AddressCounts until this is destroyed.
class AddressSlot {
 public:
  AddressSlot(AddressCounts& counts, std::string ip) : counts_(counts), ip_(std::move(ip)) {}
  ~AddressSlot() { counts_.Leave(ip_); }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

 private:
  AddressCounts& counts_;
  const std::string ip_;
};

// A connection that waits for the first byte of a request: new, or kept
// alive between two requests. It costs a descriptor and nothing else, so at
// the descriptor limit the oldest of them make room for new ones, as nginx
// reuses its idle connections.
class IdleConnection {
 public:
  // The connection while it is alive (nullptr once it is being destroyed).
  virtual std::shared_ptr<IdleConnection> Keep() = 0;
  // Closes the connection if it is still waiting (from any thread).
  virtual void Reclaim() = 0;

 protected:
  ~IdleConnection() = default;

 private:
  friend class IdleConnections;
  IdleConnection* prev_ = nullptr;
  IdleConnection* next_ = nullptr;
  bool linked_ = false;
};

// The waiting connections of an engine, oldest first.
class IdleConnections {
 public:
  void Add(IdleConnection* c);
  void Remove(IdleConnection* c);  // nothing when `c` is not in the list
  // Takes up to `n` of the oldest out of the list and reclaims them; how many.
  std::size_t ReclaimOldest(std::size_t n);

 private:
  void unlink(IdleConnection* c);

  std::mutex mu_;
  IdleConnection* head_ = nullptr;
  IdleConnection* tail_ = nullptr;
};

// Requests under way, from their complete header to the end of their
// answer's write, so that a server that stops can wait for them. Counting
// costs one atomic step each way; only while someone waits does the last one
// wake it.
class RequestCount {
 public:
  void Enter() { n_.fetch_add(1); }
  void Leave();
  // Waits until none is under way or `deadline` passes; how many are left.
  std::size_t WaitNone(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<std::size_t> n_{0};
  std::atomic<bool> waited_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Network {
  explicit Network(const EngineOptions& options);
  ~Network();

  const EngineOptions options;
  // One event loop per I/O thread: a hand-over to a connection (an answer,
  // a push) wakes its one thread, and no lock is shared by all of them.
  // Connections are spread over them in turn; the first also accepts.
  std::vector<std::unique_ptr<net::io_context>> loops;
  // The loops of upgraded connections, also taken in turn.
  std::vector<std::unique_ptr<net::io_context>> ws_loops;
  // Declared after the loops: the guards go first.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::atomic<unsigned> next_loop{0};
  net::io_context& Acceptor() { return *loops.front(); }
  net::io_context& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  std::atomic<unsigned> next_ws_loop{0};
  net::io_context& NextWsLoop() {
    return *ws_loops[next_ws_loop.fetch_add(1, std::memory_order_relaxed) % ws_loops.size()];
  }
  std::optional<tcp::acceptor> acceptor;
  TaskPool workers;  // handlers run here and may block
  std::vector<std::thread> io_threads;
  std::atomic<bool> started{false};
  AddressCounts pending;
  AddressCounts upgraded;  // by client address
  IdleConnections idle;
  RequestCount requests;
  // Set when the engine stops accepting: answers close their connection and
  // WebSocket handshakes are refused.
  std::atomic<bool> draining{false};
  // An accepted socket at or above the ceiling first makes the oldest idle
  // connections go; none at all is served at or above the hard ceiling, which
  // keeps half of the reserve.
  int descriptor_ceiling = 0;
  int descriptor_hard_ceiling = 0;
  struct {
    std::atomic<std::uint64_t> http{0}, ws{0}, ws_closed_slow{0}, ws_sends_refused{0};
  } counts;
};

// The text form of a peer address: IPv4-mapped IPv6 addresses as plain IPv4.
std::string AddressText(const net::ip::address& address);

}  // namespace web
