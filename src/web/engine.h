// A small HTTP/1.1 framework: routes by exact method and path, route groups
// with their own steps, global steps, static mounts and HTML templates.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/asset_version.h"
#include "web/context.h"

namespace web {

struct EngineOptions {
  unsigned io_threads = 0;      // 0: max(2, cores)
  // Upgraded (WebSocket) connections move to loops of their own, so that
  // thousands of busy sockets never queue ahead of an HTTP request or an
  // accept. 0: as many as io_threads.
  unsigned ws_io_threads = 0;
  unsigned worker_threads = 0;  // 0: 64; handlers may block here
  std::size_t header_limit = 64 * 1024;
  // For every request whose route has no limit of its own (SetBodyLimit).
  std::uint64_t body_limit = 1024 * 1024;
  std::size_t memory_body_limit = 1024 * 1024;  // larger bodies spill to a temporary file
  std::chrono::milliseconds idle_timeout{75000};  // a kept-alive connection waiting, and every write
  // A request's header and body must arrive within this time plus one second
  // for every `min_rate` bytes received, so a trickle cannot hold a connection.
  std::chrono::milliseconds request_timeout{20000};
  std::uint32_t min_rate = 500;  // bytes per second
  // Connections of one address that have not sent a request yet (trusted
  // proxies are not counted); more are closed at once.
  unsigned pending_per_address = 256;
  // Upgraded (WebSocket) connections of one client address (for a trusted
  // proxy: of the address it forwards for); more are answered 429.
  unsigned upgraded_per_address = 256;
  // Descriptors at the top of the process's limit that accepted connections
  // never take: the database, files and the health listener need them.
  unsigned descriptor_reserve = 256;
  std::chrono::milliseconds ws_write_timeout{10000};  // each WebSocket write and the closing handshake, from its start
  std::uint64_t ws_frame_limit = 64 * 1024;     // larger frames close the connection (1009)
  std::size_t ws_queue_limit = 4 * 1024 * 1024; // bytes queued for one connection
  std::chrono::seconds ws_run_deadline{30};     // an upgraded connection whose read loop never starts is closed
  bool request_log = true;  // one line per request on standard output
  // Handlers run on the I/O thread that read the request instead of the
  // worker pool: only for engines whose handlers never block nor upgrade.
  bool inline_handlers = false;
  // Requests that match no route or static mount (the 404 answer through the
  // global steps, trailing-slash redirects) are answered on the I/O thread:
  // only when no global step blocks. A flood of unknown paths then costs no
  // worker and no thread hop.
  bool inline_unrouted = false;
};

struct StaticOptions {
  // Files below this sub-directory of the root are sent with
  // "X-Content-Type-Options: nosniff", and those that are not images as
  // attachments.
  std::string attachment_subdir;
  // With a version, "<prefix>/@TOKEN/<file>" serves <file> too; under the
  // present token the answer may be kept for a year without asking again,
  // every other answer of the mount is to be asked about again each time
  // (its ETag and Last-Modified make that a 304).
  std::shared_ptr<AssetVersion> version = nullptr;
};

class RouterGroup {
 public:
  RouterGroup& Use(Handler step);
  // A group under `prefix` that starts with this group's steps plus `steps`.
  RouterGroup Group(const std::string& prefix, HandlersChain steps = {});

  void Handle(const std::string& method, const std::string& path, HandlersChain chain);
  // Requests of this route may carry bodies up to `bytes` (instead of the
  // engine's body_limit); whether the route is registered yet does not matter.
  void SetBodyLimit(const std::string& method, const std::string& path, std::uint64_t bytes);
  template <class... H>
  void GET(const std::string& path, H&&... h) { Handle("GET", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void POST(const std::string& path, H&&... h) { Handle("POST", path, {Handler(std::forward<H>(h))...}); }
  template <class... H>
  void DELETE(const std::string& path, H&&... h) { Handle("DELETE", path, {Handler(std::forward<H>(h))...}); }

  // Serves the files below `root` at `prefix` for GET and HEAD, with the
  // group's steps as they are now. Never serves a file outside `root`.
  void Static(const std::string& prefix, const std::string& root, StaticOptions options = {});

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain steps)
      : engine_(engine), base_(std::move(base)), steps_(std::move(steps)) {}
  HandlersChain Combine(HandlersChain chain) const;

  Engine* engine_;
  std::string base_;
  HandlersChain steps_;
};

// What takes a request, found once from its method and path: a route's or a
// static mount's chain, or else the registered path that differs only by a
// trailing "/" (a redirect), or else nothing (the 404 answer). Valid while no
// route or mount is added.
struct Route {
  const HandlersChain* chain = nullptr;
  const std::string* redirect = nullptr;
  std::uint64_t body_limit = 0;
  const std::string* pattern = nullptr;  // the route's path or the static mount's prefix
};

// Levels and counts of an engine's sockets, for monitoring.
struct EngineCounts {
  std::uint64_t http_connections = 0;  // open, before an upgrade
  std::uint64_t ws_connections = 0;    // upgraded and not ended
  std::uint64_t ws_closed_slow = 0;    // closed for a full send queue or a missed write deadline
  std::uint64_t ws_sends_refused = 0;  // frames not sent: the socket was closing or closed for them
};

class Engine : public RouterGroup {
 public:
  explicit Engine(EngineOptions options = {});
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global steps also run, after the route steps registered before them,
  // for unknown paths (which then answer 404 "404 page not found").
  RouterGroup& Use(Handler step);

  // Loads every regular file directly inside `dir` as a mustache template,
  // named by its file name. Throws std::runtime_error when there is none or
  // one does not parse.
  void LoadTemplates(const std::string& dir);
  std::string RenderTemplate(const std::string& name, const TemplateValues& values) const;
  // A value every template gets, made anew for each render; a render's own
  // values of that name win.
  void SetTemplateValue(const std::string& name, std::function<std::string()> make);
  std::string TemplateValue(const std::string& name) const;

  // Addresses or networks (CIDR) whose forwarding headers are believed.
  // Returns the entries that are neither.
  std::vector<std::string> SetTrustedProxies(const std::vector<std::string>& proxies);
  std::string ClientIp(const Request& req) const;
  bool IsTrustedProxy(std::string_view address) const;

  // Binds the listening socket; false with `error` set when that fails.
  bool Listen(const std::string& host, const std::string& port, std::string* error);
  // Serves on the bound socket; blocks until Stop().
  void Serve();
  // Serves in the background.
  void Start();
  void Stop();
  // Closes the listening socket, so that new connections are refused. The
  // connections open go on; from now on each answer closes its connection
  // and WebSocket handshakes are answered 503. Not on an I/O thread.
  void StopAccepting();
  // Waits until no request is under way (from its complete header to the
  // end of its answer, a deferred one included) or until `deadline`; the
  // number still under way.
  std::size_t WaitForRequests(std::chrono::steady_clock::time_point deadline);
  // The port actually bound (useful with port "0").
  unsigned short BoundPort() const;

  // Finds what takes a request (virtual so that a test can watch it).
  virtual Route Resolve(std::string_view method, std::string_view path) const;

  // Runs the chain of `route` for a request and hands the final answer to
  // `sink` (see Completion), at once or, when deferred, once it is given.
  // Used by the network layer and, without a sink (the answer stays in
  // ctx.Resp()), by tests that need no socket.
  void Dispatch(Context& ctx, const Route& route, std::shared_ptr<AnswerSink> sink);
  void Dispatch(Context& ctx, std::shared_ptr<AnswerSink> sink = {}) {
    Dispatch(ctx, Resolve(ctx.Method(), ctx.Path()), std::move(sink));
  }

  const EngineOptions& Options() const { return options_; }

  // Called once per answer, on the thread that ends the request, with the
  // route's pattern ("" when none matched); set before Start.
  void ObserveAnswers(AnswerObserver observer);
  EngineCounts Counts() const;

  struct Impl;

 private:
  friend class RouterGroup;
  void AddRoute(const std::string& method, const std::string& path, HandlersChain chain);
  void AddStatic(const std::string& prefix, const std::string& root, StaticOptions options, HandlersChain chain);

  EngineOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
