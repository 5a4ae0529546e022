// A WebSocket connection after the upgrade. Reads run asynchronously on the
// I/O threads; writes go through the connection's strand, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web {

// True on a thread of an engine's I/O pool, where nothing may wait.
bool OnIoThread();

// Where a connection is in its life; it only ever moves down this list.
enum class WsState {
  Handshaking,  // upgraded, the handshake answer not written yet: sends wait for it
  Open,         // reading and writing
  Closing,      // Close() was called: queued frames go out, then the close; new sends are refused
  Ended,        // the socket is gone
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using OnMessage = std::function<void(std::string message)>;
  // Lets the connection read its next frame; may be called from any thread.
  using Resume = std::function<void()>;
  using OnFrame = std::function<void(std::string frame, Resume resume)>;
  using OnEnd = std::function<void()>;
  using SendDone = std::function<void(bool ok)>;

  virtual ~WsConn() = default;

  // Starts the read loop with a handler that runs on a worker thread, one
  // frame at a time and in arrival order: the next frame is read only after
  // it returns. The handler is let go once the connection has ended, so it
  // may hold the connection. Only the first call of Run or RunFrames counts.
  virtual void Run(OnMessage on_message) = 0;

  // Starts the read loop with a handler that runs on the connection's I/O
  // thread and must not block: it takes the frame and calls `resume` (now or
  // later, from any thread) when the connection may read the next one. A
  // reader that is not resumed reads nothing more and holds no thread.
  virtual void RunFrames(OnFrame on_frame) = 0;

  // Subscribes to the end of the connection: `subscriber` runs once, on a
  // worker thread, after the connection has ended and after a running handler
  // of Run has returned; at once (on a worker) when it has ended already.
  // Any number may subscribe, from any thread, before or after the handshake;
  // they are let go after they ran, so they may hold the connection.
  virtual void OnEnded(OnEnd subscriber) = 0;

  // Queues one text frame and returns at once. `done`, when given, runs once
  // with the result on an I/O thread (so it must not block): false when the
  // connection is closing or gone, its queue is over its byte limit (the
  // connection is then closed) or the write did not finish within the write
  // timeout (the connection is then closed too).
  virtual void Send(std::shared_ptr<const std::string> frame, SendDone done = {}) = 0;
  void SendText(std::string text) { Send(std::make_shared<const std::string>(std::move(text))); }

  // Sends one text frame and waits for the result. For the few callers that
  // act on it; refused (false) on an I/O thread, where waiting would stall
  // every connection of that thread.
  bool WriteText(std::string text);

  // Ends the connection (queued frames, a close frame, then the socket). Safe
  // from any thread.
  virtual void Close() = 0;
  // As Close, with the close code 1001 "going away": this server stops, and
  // the page may connect again (through a balancer, to another server).
  virtual void CloseGoingAway() = 0;

  // Safe from any thread; a snapshot that may be behind by the events the
  // connection's thread is handling at that moment.
  virtual WsState State() const = 0;
  bool IsOpen() const { return State() == WsState::Open; }
  virtual const std::string& RemoteIp() const = 0;
  // A process-wide unique number, handy as a registry key.
  virtual std::uint64_t Id() const = 0;
};

}  // namespace web
