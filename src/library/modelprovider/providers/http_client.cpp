/*
 * Runs HTTP exchanges on one worker thread that drives a libcurl multi handle. Other threads only
 * queue transfers and timers under a mutex and wake the loop, which then starts, performs,
 * completes and cancels them itself. A transfer ends in finish, which frees its curl handle and
 * then hands the response to the callback. The waiting call is built on the same path: it blocks
 * on a future that the callback fills, so it refuses to run on the worker thread.
 */
#include "library/modelprovider/providers/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "library/logger/logger.h"
#include "library/modelprovider/providers/proxy.h"
#include "web/thread_name.h"

namespace modelprovider::providers {
namespace {

using Clock = std::chrono::steady_clock;

// A complete answer larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// One exchange and the memory curl uses in place: the request body, the header list and the error
// buffer are not copied by curl. The object must therefore keep its address until its easy handle
// is cleaned up.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpResponse response;
  HttpDone done;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The handle goes before the header list, which it still refers to.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Curl calls this for each header line, the status line included. The split is at the first colon
// and trim also removes the line end, so "Content-Type: text/plain" is stored as "content-type"
// and "text/plain". Returning less than the full size would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new status line: an interim answer ended
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // Returning 0 for a chunk makes curl end the transfer with a write error; a refusing on_data and
  // an oversized body both stop it this way.
  if (t->request.on_data) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    return t->request.on_data(status, chunk) ? chunk.size() : 0;
  }
  // Tested before appending, so the collected body never exceeds 16777216 bytes; exactly that many
  // are still accepted.
  if (t->response.body.size() + chunk.size() > kMaxBody) {
    // Lets collectFinished report the size limit in place of curl's general write error.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(chunk);
  return chunk.size();
}

// The loop and its queues. mu_ guards incoming_ and timers_, which other threads fill; active_
// belongs to the thread in Run and has no lock. Other threads may touch the multi handle only
// through curl_multi_wakeup, which libcurl allows from any thread.
class State {
 public:
  explicit State(HttpSettings s) : settings_(std::move(s)), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections);
  }
  ~State() { curl_multi_cleanup(multi_); }

  void Add(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    // Without the wakeup a sleeping poll could delay the transfer by up to a second. One sent
    // before the poll begins still makes that poll return at once.
    curl_multi_wakeup(multi_);
  }

  void AddTimer(Clock::time_point when, std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      timers_.emplace(when, std::move(task));
    }
    curl_multi_wakeup(multi_);
  }

  void Stop() {
    stop_ = true;
    curl_multi_wakeup(multi_);
  }

  // Turns until Stop. Callbacks and timer tasks run inside a turn, so one that blocks holds up all
  // transfers. At the end, open and queued transfers fail with an error, while timers not yet due
  // are dropped without running.
  void Run() {
    while (!stop_) {
      startIncoming();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      abortCancelled();
      runDueTimers();
      curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
    }
    // The process is ending this client: whatever is still open fails.
    startIncoming();
    // Walks a copy, because finish erases from active_.
    for (Transfer* t : std::unordered_set<Transfer*>(active_)) finish(t, "http client closed");
  }

 private:
  // Takes ownership back from the raw pointer in active_. The easy handle has to leave the multi
  // handle before the Transfer's destructor cleans it up.
  std::unique_ptr<Transfer> own(Transfer* t) {
    active_.erase(t);
    curl_multi_remove_handle(multi_, t->easy);
    return std::unique_ptr<Transfer>(t);
  }

  void finish(Transfer* raw, std::string error) {
    std::unique_ptr<Transfer> t = own(raw);
    t->response.error = std::move(error);
    // The status must be read while the easy handle still exists; it stays 0 if no answer arrived.
    if (t->easy) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
    HttpDone done = std::move(t->done);
    HttpResponse response = std::move(t->response);
    // The transfer is gone before the callback runs, so curl holds no pointer into it whatever the
    // callback does, including starting another request.
    t.reset();
    // An exception that left the thread's function would terminate the process, so it is logged
    // and the loop goes on.
    try {
      done(std::move(response));
    } catch (const std::exception& e) {
      logger::Errorf("http client callback failed: {}", e.what());
    }
  }

  void configure(Transfer& t) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    // Other schemes, such as file, are refused by curl.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not work reliably with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout.count()));
    // Covers the whole exchange, streamed bodies included: with the default of 300 seconds, a
    // stream still running then ends with a timeout error.
    curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(settings_.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepalive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_close.count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expect_continue.count()));
    // HTTP/2 is tried on https addresses only; plain http stays with HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // An empty proxy turns the proxy environment variables off.
    curl_easy_setopt(e, CURLOPT_PROXY, settings_.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // A stream is handed on as it arrives, in small reads.
    if (t.request.on_data) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Leads collectFinished from the easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    for (const auto& [name, value] : t.request.headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (t.request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
      // With an explicit size curl need not look for a terminating zero, so a body containing zero
      // bytes is sent whole. The bytes are read from request.body in place.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
    }
  }

  void startIncoming() {
    std::vector<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(mu_);
      // The batch is taken out so that the lock is free during setup: finish may run a callback
      // that calls Start, which locks mu_ again.
      batch.swap(incoming_);
    }
    for (auto& t : batch) {
      t->easy = curl_easy_init();
      if (!t->easy) {
        Transfer* raw = t.release();
        // Even a transfer that never started goes through active_ and finish, so its callback
        // still hears of the failure.
        active_.insert(raw);
        finish(raw, "cannot create a transfer");
        continue;
      }
      configure(*t);
      Transfer* raw = t.release();
      active_.insert(raw);
      if (curl_multi_add_handle(multi_, raw->easy) != CURLM_OK) finish(raw, "cannot start a transfer");
    }
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied now, because msg is no longer valid once finish removes the handle.
      CURLcode code = msg->data.result;
      std::string error;
      if (t->too_large) {
        error = fmt::format("answer larger than {} bytes", kMaxBody);
      } else if (code != CURLE_OK) {
        error = curl_easy_strerror(code);
        if (t->errbuf[0] != '\0') error += std::string(": ") + t->errbuf;
      }
      finish(t, std::move(error));
    }
  }

  // Collects first and finishes afterwards, since finish would change active_ during the walk. It
  // runs after collectFinished, so a transfer that completed in the same turn reports its real
  // result even if its flag is set.
  void abortCancelled() {
    std::vector<Transfer*> cancelled;
    for (Transfer* t : active_) {
      if (t->request.cancel && t->request.cancel->load()) cancelled.push_back(t);
    }
    for (Transfer* t : cancelled) finish(t, "canceled");
  }

  void runDueTimers() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    // Run without the lock, so a task may add a timer or start a request. A timer it adds waits
    // for a later turn, even with no delay.
    for (auto& task : due) {
      try {
        task();
      } catch (const std::exception& e) {
        logger::Errorf("http client timer failed: {}", e.what());
      }
    }
  }

  int pollTimeoutMs() {
    // Cancellation flags are looked at on every turn, so turns are short
    // while transfers that can be cancelled run.
    long ms = active_.empty() ? 1000 : 200;
    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    // A negative value means curl has no timeout of its own, and the limit chosen above stands.
    if (curl_ms >= 0) ms = std::min(ms, curl_ms);
    std::lock_guard lock(mu_);
    // A callback or another thread queued work during this turn, so the poll must not sleep.
    if (!incoming_.empty()) return 0;
    if (!timers_.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
      // The cast above cuts fractions off, so 1 ms is added: with 2.7 ms left, wait is 2 and the
      // poll lasts 3 ms instead of waking too early. An overdue timer gives 0.
      ms = std::min<long>(ms, std::max<long>(0, wait + 1));
    }
    return static_cast<int>(ms);
  }

  HttpSettings settings_;
  CURLM* multi_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::unordered_set<Transfer*> active_;  // owned while in the multi handle
};

class CurlMultiClient : public HttpClient {
 public:
  explicit CurlMultiClient(HttpSettings settings) : state_(std::make_shared<State>(std::move(settings))) {
    // The thread holds its own reference to the state and does not use the client object, which
    // may be destroyed first.
    thread_ = std::thread([state = state_] {
      web::NameThisThread("ai-client");
      state->Run();
    });
    thread_id_ = thread_.get_id();
  }

  ~CurlMultiClient() override {
    state_->Stop();
    // The last reference to the client may be dropped inside a callback, and a thread cannot join
    // itself. The detached loop sees the stop flag, finishes its transfers and releases the state.
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();  // the state lives on with the thread
    } else {
      thread_.join();
    }
  }

  void Start(HttpRequest request, HttpDone done) override {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    state_->Add(std::move(t));
  }

  void After(std::chrono::milliseconds delay, std::function<void()> task) override {
    state_->AddTimer(Clock::now() + delay, std::move(task));
  }

  bool OnClientThread() const override { return std::this_thread::get_id() == thread_id_; }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

HttpResponse HttpClient::Do(HttpRequest request) {
  // Waiting here would block the very thread that has to deliver the answer.
  if (OnClientThread()) {
    HttpResponse r;
    r.error = "a waiting call on the http client's own thread";
    return r;
  }
  // Shared because std::function needs a copyable callback and a promise can only be moved.
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  Start(std::move(request), [promise](HttpResponse r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::shared_ptr<HttpClient> MakeHttpClient(HttpSettings settings) {
  // Global setup must come before the first handle; the static runs it once, even when several
  // threads arrive together.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global;
  return std::make_shared<CurlMultiClient>(std::move(settings));
}

std::shared_ptr<HttpClient> NewHttpClient() {
  // Never destroyed: calls may still end while the process exits, and their
  // callbacks must not meet a client that static destruction took apart.
  static const auto* shared = [] {
    HttpSettings settings;
    // Read once, on first use; a later change of the proxy setting does not reach this client.
    settings.proxy = GetRemoteProxy().value_or("");
    return new std::shared_ptr<HttpClient>(MakeHttpClient(std::move(settings)));
  }();
  return *shared;
}

}  // namespace modelprovider::providers
