/*
 * Carries a request through its handler chain to its answer. Handlers read the request through
 * accessors that parse on first use, and fill resp_ directly or take a DeferredAnswer. End then
 * finishes in one of three ways: for an upgraded connection, a deferred answer or a plain one.
 * Completion::Finish runs the hooks, the request line and the observer before the sink gets the
 * answer. A DeferredAnswer waits for both the answer and the context, in whichever order they
 * come.
 */
#include "web/context.h"

#include <strings.h>
#include <unistd.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "web/engine.h"
#include "web/file_serving.h"
#include "web/json.h"
#include "web/log_lines.h"
#include "web/log_text.h"
#include "web/multipart.h"
#include "web/request_line.h"
#include "web/url.h"

namespace web {

// ---- Headers ----

namespace {
// The lengths are compared first because strncasecmp is given one length for both texts.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// The first of several headers with the name. A missing header and an empty one look alike here;
// Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& item : items_) {
    if (SameName(item.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Drops every earlier header of that name in any letter case, so the new one stands alone and
  // moves to the end of the order.
  Remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

// Keeps earlier headers of the same name, as a header such as Set-Cookie may occur several times.
void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return SameName(item.first, name); });
}

// ---- Context ----

struct Context::Forms {
  ValueMap fields;
  std::vector<UploadedFile> files;
};

Context::Context(Engine& engine, Request request, Upgrader upgrader)
    : engine_(engine), req_(std::move(request)), upgrader_(std::move(upgrader)) {}

// End uses this to move a deferred request's context to the heap.
Context::Context(Context&& other) = default;

Context::~Context() = default;

const std::multimap<std::string, std::string, std::less<>>& Context::queries() const {
  // Parsed once and shared by the query accessors. The cache is filled without a lock, so a first
  // use must not race with another thread.
  if (!queries_) queries_ = std::make_unique<ValueMap>(ParseQuery(req_.raw_query));
  return *queries_;
}

std::string Context::Query(std::string_view key) const {
  auto it = queries().find(key);
  return it == queries().end() ? std::string{} : it->second;
}

bool Context::HasQuery(std::string_view key) const { return queries().find(key) != queries().end(); }

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  auto [b, e] = queries().equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// The fallback stands in for a missing key only; a key that is there with an empty value gives the
// empty value.
std::string Context::DefaultQuery(std::string_view key, std::string_view fallback) const {
  auto it = queries().find(key);
  return it == queries().end() ? std::string(fallback) : it->second;
}

// A form over the limits throws each time it is asked for, so no handler can
// go on with its fields silently missing.
const Context::Forms& Context::forms() const {
  if (forms_) return *forms_;
  // Built aside and stored only at the end: when parsing throws, forms_ stays unset and the next
  // call parses, and throws, again. A body of another type is remembered as an empty form.
  auto forms = std::make_unique<Forms>();
  if (req_.body && req_.body->Size() != 0) {
    std::string type = req_.headers.Get("Content-Type");
    if (IsUrlEncoded(type)) {
      forms->fields = ParseUrlEncodedForm(req_.body->View());
    } else if (auto boundary = MultipartBoundary(type)) {
      if (auto form = ParseMultipart(req_.body, *boundary)) {
        forms->fields = std::move(form->fields);
        forms->files = std::move(form->files);
      }
    }
  }
  forms_ = std::move(forms);
  return *forms_;
}

std::string Context::PostForm(std::string_view key) const {
  auto it = forms().fields.find(key);
  return it == forms().fields.end() ? std::string{} : it->second;
}

bool Context::HasPostForm(std::string_view key) const { return forms().fields.find(key) != forms().fields.end(); }

std::string Context::DefaultPostForm(std::string_view key, std::string_view fallback) const {
  auto it = forms().fields.find(key);
  return it == forms().fields.end() ? std::string(fallback) : it->second;
}

// The first file of that field. The pointer leads into the cached forms, so it must not be used
// after they are gone.
const UploadedFile* Context::FormFile(std::string_view field) const {
  for (const UploadedFile& f : forms().files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string Context::Cookie(std::string_view name) const {
  if (!cookies_) cookies_ = std::make_unique<std::map<std::string, std::string, std::less<>>>(ParseCookies(req_.headers.Get("Cookie")));
  auto it = cookies_->find(name);
  return it == cookies_->end() ? std::string{} : it->second;
}

bool Context::HasCookie(std::string_view name) const {
  // Called only to fill cookies_, which is read next.
  Cookie(name);
  return cookies_->find(name) != cookies_->end();
}

// Copies the whole body into memory, even one that is kept in a file.
std::string Context::Body() const { return req_.body ? std::string(req_.body->View()) : std::string{}; }

std::string Context::ClientIp() const { return engine_.ClientIp(req_); }

void Context::Set(const std::string& key, std::any value) { values_[key] = std::move(value); }

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::GetString(std::string_view key) const {
  const std::string* s = GetAs<std::string>(key);
  return s ? *s : std::string{};
}

void Context::Next() {
  // index_ is shared by nested calls, so a handler that calls Next runs the rest of the chain
  // inside itself. With three handlers, when handler 0 calls Next, the inner loop runs 1 and 2 and
  // leaves index_ at 3; back outside it becomes 4 and that loop ends too.
  ++index_;
  while (chain_ && index_ < static_cast<long>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// Ends all running Next loops, provided kAbortIndex is not below the chain's length. Handlers
// already entered still run to their end.
void Context::Abort() { index_ = kAbortIndex; }

// Not a test for equality, since the loops in Next still raise index_ after an Abort.
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

// String, JSON, HTML and Redirect all end here. A later call replaces status, type and body and
// drops a file set before, but keeps the other headers, which is how Redirect's Location survives.
void Context::Data(int status, std::string_view content_type, std::string body) {
  resp_.status = status;
  resp_.headers.Set("Content-Type", std::string(content_type));
  resp_.body = std::move(body);
  resp_.file.reset();
  resp_.written = true;
}

void Context::String(int status, std::string_view body) { Data(status, "text/plain; charset=utf-8", std::string(body)); }

void Context::JSON(int status, const nlohmann::json& value) { Data(status, kJsonContentType, EncodeJson(value)); }

void Context::JSON(int status, const nlohmann::ordered_json& value) { Data(status, kJsonContentType, EncodeJson(value)); }

void Context::HTML(int status, const std::string& name, const TemplateValues& values) {
  Data(status, "text/html; charset=utf-8", engine_.RenderTemplate(name, values));
}

void Context::Redirect(int status, std::string_view location) {
  resp_.headers.Set("Location", std::string(location));
  std::string body;
  if (req_.method == "GET" || req_.method == "HEAD") {
    // The location goes into an attribute, where an unescaped quote would end it early.
    body = "<a href=\"" + HtmlEscape(location) + "\">" + (status == 301 ? "Moved Permanently" : status == 302 ? "Found" : "Redirect") + "</a>.\n\n";
  }
  Data(status, "text/html; charset=utf-8", std::move(body));
}

void Context::File(const std::string& path, std::string_view download_name) { ServeFile(*this, path, download_name); }

void Context::Content(std::string_view name, std::string_view content_type, std::string bytes) {
  ServeContent(*this, name, content_type, std::move(bytes));
}

std::shared_ptr<WsConn> Context::UpgradeWebSocket(const BeforeHandshake& before) {
  // A null result from the upgrader leaves upgraded_ unset, so the handler can still give an
  // ordinary answer.
  if (!upgrader_ || upgraded_) return nullptr;
  auto conn = upgrader_(*this, before);
  if (conn) {
    upgraded_ = true;
    resp_.written = true;
  }
  return conn;
}

std::shared_ptr<DeferredAnswer> Context::Defer() {
  // Repeated calls return the same handle, so the request still has a single deferred answer.
  if (!deferred_) {
    deferred_.reset(new DeferredAnswer);
    resp_.written = true;
  }
  return deferred_;
}

void Context::End() {
  if (upgraded_) {
    // An upgraded connection has no HTTP answer left to send, so the line and the sink are
    // switched off; hooks and observer still run.
    completion_.request_line = false;
    completion_.sink = nullptr;
    return completion_.Finish(*this, resp_);
  }
  if (deferred_) {
    // The context that lives on holds no handle: a dropped one must end.
    std::shared_ptr<DeferredAnswer> later = std::move(deferred_);
    // The context must outlive this call, hence the move to the heap. If the handler has already
    // dropped its handle, `later` is the last one, and its destructor finishes the request with
    // the 500 or the answer given before.
    return later->Bind(std::unique_ptr<Context>(new Context(std::move(*this))));
  }
  completion_.Finish(*this, resp_);
}

// ---- Completion ----

void Completion::Add(AnsweredHook hook) {
  // The earliest hook has its own slot and later ones follow in `more`; Finish relies on this to
  // run them backwards.
  if (!first) first = std::move(hook);
  else more.push_back(std::move(hook));
}

namespace {

// A failing hook costs its own work only: the answer still goes out, and a
// deferred answer's thread is never unwound by it.
void RunHook(const AnsweredHook& hook, const Context& ctx, const Response& answer) {
  const Request& req = ctx.Req();
  try {
    hook(ctx, answer);
  } catch (const std::exception& e) {
    WriteStderrLine("[Recovery] " + LocalStamp() + " answered hook failed: " + LogSafe(req.method) + " " +
                                  LogSafe(req.path) + ": " + LogSafe(e.what()) + "\n");
  } catch (...) {
    WriteStderrLine("[Recovery] " + LocalStamp() + " answered hook failed: " + LogSafe(req.method) + " " +
                                  LogSafe(req.path) + ": unknown exception\n");
  }
}

}  // namespace

void Completion::Finish(const Context& ctx, Response& answer) {
  // Hooks run in reverse order of adding: A, B, C run as C, B, A.
  for (auto hook = more.rbegin(); hook != more.rend(); ++hook) RunHook(*hook, ctx, answer);
  if (first) RunHook(first, ctx, answer);
  if (request_line || observer != nullptr) {
    // Taken after the hooks, so their time is part of the measured duration.
    auto took = std::chrono::steady_clock::now() - start;
    if (request_line) WriteRequestLine(ctx.Req(), answer.status, took);
    if (observer != nullptr) (*observer)(ctx.Method(), route ? std::string_view(*route) : std::string_view(), answer.status, took);
  }
  // Must stay last, as the answer is moved away here and the steps above read it.
  if (sink) sink->Answer(std::move(answer));
}

// ---- DeferredAnswer ----

DeferredAnswer::DeferredAnswer() = default;

// Dropping the last handle without an answer turns into a 500, so a bound request still ends.
DeferredAnswer::~DeferredAnswer() {
  std::unique_lock lock(mu_);
  if (!answered_) {
    answered_ = true;
    answer_.status = 500;
  }
  deliver(lock);
}

void DeferredAnswer::Data(int status, std::string_view content_type, std::string body) {
  std::unique_lock lock(mu_);
  // The first answer wins; later ones are ignored.
  if (answered_) return;
  answered_ = true;
  answer_.status = status;
  answer_.headers.Set("Content-Type", std::string(content_type));
  answer_.body = std::move(body);
  deliver(lock);
}

void DeferredAnswer::JSON(int status, const nlohmann::json& value) { Data(status, kJsonContentType, EncodeJson(value)); }

void DeferredAnswer::JSON(int status, const nlohmann::ordered_json& value) {
  Data(status, kJsonContentType, EncodeJson(value));
}

void DeferredAnswer::Bind(std::unique_ptr<Context> ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
  deliver(lock);
}

// Ends the request once both the answer and the chain's end are there.
void DeferredAnswer::deliver(std::unique_lock<std::mutex>& lock) {
  // If Data comes first, ctx_ is still null and Bind delivers later; if Bind comes first, Data or
  // the destructor does. delivered_ rules out a second ending.
  if (!answered_ || !ctx_ || delivered_) return;
  delivered_ = true;
  std::unique_ptr<Context> ctx = std::move(ctx_);
  // Starts from the chain's own response, so headers set by its handlers are kept; those of the
  // deferred answer replace any of the same name.
  Response out = std::move(ctx->resp_);
  for (const auto& [name, value] : answer_.headers.All()) out.headers.Set(name, value);
  out.status = answer_.status;
  out.body = std::move(answer_.body);
  out.file.reset();
  out.written = true;
  // Hooks and sink run without the lock: a call from them back into this handle would otherwise
  // block on mu_, which is not recursive.
  lock.unlock();
  ctx->completion_.Finish(*ctx, out);
}

}  // namespace web
