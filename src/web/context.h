// The request context that every request step and handler works on. It holds
// no networking types: the engine fills it from the wire and turns its answer
// back into bytes, so code above web/ never sees Asio or Beast.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {

class Context;
class WsConn;
class Engine;

using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Values handed to an HTML template: {{name}} writes the text escaped,
// {{{name}}} writes it as it is.
using TemplateValues = std::map<std::string, std::string>;

// Header names compare without regard to letter case; order is kept.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value or ""
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where the raw bytes of a request body live: in memory, or in an unlinked
// temporary file (large bodies never have to fit in memory).
class BodyStore;

// One file part of a multipart form. Its bytes stay in the request body; they
// are copied out only on demand.
struct UploadedFile {
  std::string field;
  std::string filename;      // as sent by the client, not sanitised
  std::string content_type;  // the part's Content-Type header
  std::uint64_t size = 0;

  // Copies the bytes to `path` (created or truncated, mode 0644).
  bool SaveTo(const std::string& path, std::string* error = nullptr) const;
  std::string ReadAll() const;
  // The first `n` bytes (all when there are fewer).
  std::string Head(std::size_t n) const;

  std::shared_ptr<const BodyStore> store;
  std::uint64_t offset = 0;
};

// What the engine hands to the chain: the parsed request.
struct Request {
  std::string method;
  std::string target;  // the request URI as received: path and query
  std::string path;    // percent-decoded path, as routes are matched
  std::string raw_query;
  Headers headers;
  std::string remote_ip;  // the peer address of the connection, no port
  std::uint16_t remote_port = 0;
  std::shared_ptr<const BodyStore> body;
};

// What the chain builds: the answer.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's byte range instead of `body`.
  struct FileRange {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::shared_ptr<FileRange> file;
  bool written = false;
};

// Where the engine hands a request's final answer (the connection); called
// from whichever thread gives the answer.
class AnswerSink {
 public:
  virtual void Answer(Response&& answer) = 0;

 protected:
  ~AnswerSink() = default;
};

// A request step's look at the final answer (Context::OnAnswered).
using AnsweredHook = std::function<void(const Context& ctx, const Response& answer)>;
using AnswerObserver =
    std::function<void(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took)>;

// How a request ends once its answer is final, whether the chain gave it or
// a deferred answer did later: the hooks run (the latest added first), the
// engine's request line is written, then the answer goes to the sink. Used
// by the engine.
struct Completion {
  void Add(AnsweredHook hook);
  void Finish(const Context& ctx, Response& answer);

  // Most requests have one hook (the daily log's): it needs no vector.
  AnsweredHook first;
  std::vector<AnsweredHook> more;
  std::shared_ptr<AnswerSink> sink;  // none: the answer stays where it is (tests without a socket)
  std::chrono::steady_clock::time_point start;
  bool request_line = false;
  const AnswerObserver* observer = nullptr;
  const std::string* route = nullptr;
};

// An answer given later, from any thread, after the handler has returned:
// the request stays open and no worker waits for it. The headers that the
// request steps set stay part of the answer.
class DeferredAnswer {
 public:
  ~DeferredAnswer();  // an answer that was never given becomes 500 with an empty body
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;

  // Only the first answer counts. The request ends on the calling thread.
  void Data(int status, std::string_view content_type, std::string body);
  void JSON(int status, const nlohmann::json& value);
  void JSON(int status, const nlohmann::ordered_json& value);

 private:
  friend class Context;
  DeferredAnswer();
  // At the end of the chain: the request's context, with what the chain
  // answered so far, lives on here until the answer.
  void Bind(std::unique_ptr<Context> ctx);
  void deliver(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::unique_ptr<Context> ctx_;
  Response answer_;
  bool answered_ = false;
  bool delivered_ = false;
};

class Context {
 public:
  // Runs with the new connection before the handshake answer goes out, so
  // that whatever it registers is in place when the client sees it open.
  using BeforeHandshake = std::function<void(const std::shared_ptr<WsConn>&)>;
  using Upgrader = std::function<std::shared_ptr<WsConn>(Context&, const BeforeHandshake&)>;

  Context(Engine& engine, Request request, Upgrader upgrader);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RequestURI() const { return req_.target; }
  const Request& Req() const { return req_; }

  std::string Query(std::string_view key) const;  // first value, "" when absent
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;

  // Form fields of an URL-encoded or multipart body ("" when absent).
  std::string PostForm(std::string_view key) const;
  bool HasPostForm(std::string_view key) const;
  std::string DefaultPostForm(std::string_view key, std::string_view fallback) const;
  // The first file part with that field name, or nullptr.
  const UploadedFile* FormFile(std::string_view field) const;

  std::string Header(std::string_view name) const { return req_.headers.Get(name); }
  std::string Cookie(std::string_view name) const;  // "" when absent
  bool HasCookie(std::string_view name) const;
  std::string Body() const;  // the raw body (read whole: meant for small bodies)

  const std::string& RemoteIp() const { return req_.remote_ip; }
  // The remote address, or for a trusted proxy the forwarded client address.
  std::string ClientIp() const;

  // ---- per-request values ----
  void Set(const std::string& key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  std::string GetString(std::string_view key) const;

  // ---- chain ----
  // Runs the remaining steps; a step that does not call it still lets the
  // chain go on after it returns, unless it called Abort.
  void Next();
  void Abort();
  bool IsAborted() const;

  // ---- answer ----
  void SetHeader(std::string name, std::string value) { resp_.headers.Set(std::move(name), std::move(value)); }
  void AddHeader(std::string name, std::string value) { resp_.headers.Add(std::move(name), std::move(value)); }
  void Status(int status) { resp_.status = status; }
  int StatusCode() const { return resp_.status; }
  bool Written() const { return resp_.written; }

  void String(int status, std::string_view body);  // text/plain; charset=utf-8
  void JSON(int status, const nlohmann::json& value);
  void JSON(int status, const nlohmann::ordered_json& value);
  void Data(int status, std::string_view content_type, std::string body);
  // Renders a template loaded at start by its file name. Throws when the name
  // is unknown or rendering fails.
  void HTML(int status, const std::string& name, const TemplateValues& values);
  void Redirect(int status, std::string_view location);
  // Serves a file with Range and conditional-request handling. `download_name`
  // non-empty adds an attachment disposition.
  void File(const std::string& path, std::string_view download_name = {});
  // Answers with bytes as if they were a file of that name (content type from
  // the caller, Range and conditional requests honoured, no modification time).
  void Content(std::string_view name, std::string_view content_type, std::string bytes);

  Response& Resp() { return resp_; }
  Engine& GetEngine() { return engine_; }

  // ---- WebSocket ----
  // Upgrades the connection. Returns nullptr (with an answer written) when the
  // request is no WebSocket handshake or the handshake fails. Call it from the
  // handler; the engine writes no HTTP answer afterwards. `before` sees the
  // connection before the client does; frames sent to it meanwhile wait.
  std::shared_ptr<WsConn> UpgradeWebSocket(const BeforeHandshake& before = {});
  bool Upgraded() const { return upgraded_; }

  // Hands the answer over to a later completion: the chain ends as usual,
  // the engine then waits for the returned handle's answer.
  std::shared_ptr<DeferredAnswer> Defer();
  const std::shared_ptr<DeferredAnswer>& Deferred() const { return deferred_; }

  // Runs `hook` with the request's context and its final answer just before
  // the answer is handed to the connection: when the chain ends, or for a
  // deferred answer when it is given, on the thread that gives it (the
  // context lives on until then; the handler's reference to it does not). A
  // hook may be added until the chain ends. An upgraded connection gets no
  // HTTP answer: its hooks see what the chain left when it ended.
  void OnAnswered(AnsweredHook hook) { completion_.Add(std::move(hook)); }

  // Used by the engine.
  void SetChain(const HandlersChain* chain) { chain_ = chain; index_ = -1; }

 private:
  struct Forms;
  const Forms& forms() const;
  const std::multimap<std::string, std::string, std::less<>>& queries() const;

  Engine& engine_;
  Request req_;
  Response resp_;
  const HandlersChain* chain_ = nullptr;
  long index_ = -1;
  std::map<std::string, std::any, std::less<>> values_;
  mutable std::unique_ptr<std::multimap<std::string, std::string, std::less<>>> queries_;
  mutable std::unique_ptr<Forms> forms_;
  mutable std::unique_ptr<std::map<std::string, std::string, std::less<>>> cookies_;
  Upgrader upgrader_;
  bool upgraded_ = false;
  std::shared_ptr<DeferredAnswer> deferred_;
  Completion completion_;

  friend class Engine;
  friend class DeferredAnswer;
  Context(Context&& other);
  // The chain has ended: the answer is final now, or once the deferred answer comes.
  void End();
};

constexpr long kAbortIndex = 1L << 40;

}  // namespace web
