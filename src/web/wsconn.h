// A WebSocket connection after the upgrade. Reads run asynchronously on the
// I/O threads and hand each whole frame to the worker pool; writes go through
// the connection's strand, one at a time, and report their result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web {

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using OnMessage = std::function<void(std::string message)>;
  using OnClose = std::function<void()>;

  virtual ~WsConn() = default;

  // Starts the read loop. `on_message` runs on a worker thread, one frame at
  // a time and in arrival order: the next frame is read only after it
  // returns. `on_close` runs once, on a worker thread, when the connection
  // has ended for whatever reason (peer closed, error, Close()). Both are
  // let go once the connection has ended, so they may hold the connection.
  virtual void Run(OnMessage on_message, OnClose on_close) = 0;

  // Sends one text frame and waits for the result: false when the frame could
  // not be written within the write timeout or the connection is gone. Must
  // not be called from an I/O thread.
  virtual bool WriteText(std::string text) = 0;

  // Ends the connection (a close frame, then the socket). Safe from any thread.
  virtual void Close() = 0;

  virtual bool IsOpen() const = 0;
  virtual const std::string& RemoteIp() const = 0;
  // A process-wide unique number, handy as a registry key.
  virtual std::uint64_t Id() const = 0;
};

}  // namespace web
