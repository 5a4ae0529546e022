// The one outbound HTTP client of the AI layer: libcurl's multi interface on a
// thread of its own, so any number of calls may wait on the model without a
// thread each. Connections are pooled across all providers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelprovider::providers {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, body bytes are handed here as they arrive (on the client's
  // thread) with the answer's status, instead of being collected; returning
  // false aborts the transfer.
  std::function<bool(long status, std::string_view chunk)> on_data;
  // Setting it aborts the transfer soon after.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct HttpResponse {
  long status = 0;  // 0 when no answer arrived
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // why the exchange failed; empty when it completed

  // The first header of this lower-case name, "" when absent.
  std::string Header(std::string_view name) const;
};

using HttpDone = std::function<void(HttpResponse)>;

struct HttpSettings {
  std::chrono::seconds connect_timeout{90};
  std::chrono::seconds total_timeout{300};
  std::chrono::seconds keepalive{30};
  std::chrono::seconds idle_close{90};
  std::chrono::milliseconds expect_continue{1000};
  long max_idle_connections = 100;
  std::string proxy;  // empty: direct
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts the exchange and returns at once; `done` runs exactly once, on the
  // client's thread, and must not block.
  virtual void Start(HttpRequest request, HttpDone done) = 0;
  // Runs `task` on the client's thread once `delay` has passed.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Whether the calling thread is the client's own.
  virtual bool OnClientThread() const = 0;

  // Starts the exchange and waits for it. Never call it on the client's thread.
  HttpResponse Do(HttpRequest request);
};

// A client of its own with these settings (tests; the process uses NewHttpClient).
std::shared_ptr<HttpClient> MakeHttpClient(HttpSettings settings);

// The shared client, built on first use with the standard settings and the
// proxy of GetRemoteProxy().
std::shared_ptr<HttpClient> NewHttpClient();

}  // namespace modelprovider::providers
