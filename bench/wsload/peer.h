// One WebSocket client connection of the load tool. It is opened from a
// connecting thread that waits for the handshake, then read asynchronously on the
// tool's I/O threads; every frame goes to a shared sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace wsload {

class Peer;

// Receives the frames of many peers at once, from any I/O thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(Peer& peer, std::string_view frame) = 0;
  // `why` is the read error that ended the connection.
  virtual void OnEnd(Peer& peer, const std::string& why) = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(boost::asio::io_context& ioc, std::size_t index);
  ~Peer();

  // Connects to host:port and upgrades `target` within `deadline`; returns an
  // error text, with the server's answer when it refused the upgrade, or "".
  // Blocks: not to be called on the I/O threads. The peer must be owned by a
  // shared_ptr.
  std::string Open(const std::string& host, unsigned short port, const std::string& target,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Starts the read loop; `sink` must outlive the peer's reading.
  void Listen(FrameSink& sink);

  // Writes `frame` as text frames back to back, one in flight, until `stop`.
  void Flood(std::shared_ptr<const std::string> frame, const std::atomic<bool>& stop, std::atomic<long>& sent);

  // Starts the closing handshake; the read loop then ends.
  void Close();

  const std::size_t index;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wsload
