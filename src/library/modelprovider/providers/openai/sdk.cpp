/*
 * Posts one request to the Responses endpoint and retries it without blocking the caller.
 * PostResponses fills an Attempts object, whose start sends the call and whose finished either
 * schedules another start or hands done the body or a scrubbed error. The callbacks hold shared
 * pointers to that object, so it lives as long as one of them is pending.
 */
#include "library/modelprovider/providers/openai/sdk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <random>

#include <curl/curl.h>

namespace modelprovider::openai {
namespace {

using std::chrono::milliseconds;

// The whole text must be one finite number, so "120s" or a date gives none and serverDelay can try
// its next form.
std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The wait a server asked for, when it names one under a minute.
std::optional<milliseconds> serverDelay(const providers::HttpResponse& r) {
  std::optional<double> ms;
  if (auto v = number(r.Header("retry-after-ms"))) {
    ms = *v;
  } else if (auto s = number(r.Header("retry-after"))) {
    ms = *s * 1000;
  } else if (std::string date = r.Header("retry-after"); !date.empty()) {
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when > 0) ms = std::difftime(when, std::time(nullptr)) * 1000;
  }
  // A wait of zero, a past date or a minute and more is dropped, and RetryDelay then uses its
  // backoff: "retry-after: 120" becomes 120000 and is ignored.
  if (ms && *ms > 0 && *ms < 60000) return milliseconds(static_cast<long long>(*ms));
  return std::nullopt;
}

double random01() {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string statusText(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Attempts : std::enable_shared_from_this<Attempts> {
  std::shared_ptr<providers::HttpClient> http;
  ResponsesCall call;
  std::string url;
  std::function<void(Result<std::string>)> done;
  int retries = 0;

  void start() {
    providers::HttpRequest req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + call.api_key},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json"}};
    // Copied rather than moved, because a retry sends the same body again.
    req.body = call.body;
    http->Start(std::move(req), [self = shared_from_this()](providers::HttpResponse r) { self->finished(r); });
  }

  void finished(const providers::HttpResponse& r) {
    const bool ok = r.error.empty() && r.status >= 200 && r.status < 300;
    if (!ok && retries < kMaxRetries && ShouldRetry(r)) {
      // Computed before the increment, so the first retry gets retries_done 0; with kMaxRetries at
      // 2 there are at most three attempts.
      const milliseconds wait = RetryDelay(r, retries, random01());
      ++retries;
      http->After(wait, [self = shared_from_this()] { self->start(); });
      return;
    }
    if (ok) return done(r.body);
    std::string text = r.error.empty()
                           ? "POST \"" + url + "\": " + std::to_string(r.status) + " " + statusText(r.status) + " " + r.body
                           : "POST \"" + url + "\": " + r.error;
    done(Error::New(Scrub(std::move(text), call.api_key)));
  }
};

}  // namespace

std::string ApiUrl(std::string_view root, std::string_view segment) {
  std::string url(root);
  const auto scheme = url.find("://");
  // The search starts behind "://", so the scheme's own slashes do not count as a path. An empty
  // root has no path either, which keeps back() from being called on an empty string.
  const bool has_path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3) != std::string::npos;
  if (!has_path || url.back() != '/') url.push_back('/');
  url.append(segment);
  return url;
}

bool ShouldRetry(const providers::HttpResponse& r) {
  const std::string hint = r.Header("x-should-retry");
  if (hint == "true") return true;
  if (hint == "false") return false;
  if (!r.error.empty()) return true;
  return r.status == 408 || r.status == 409 || r.status == 429 || r.status >= 500;
}

milliseconds RetryDelay(const providers::HttpResponse& r, int retries_done, double random) {
  if (auto asked = serverDelay(r)) return *asked;
  // Seconds: 0.5, 1, 2, 4, then 8 at most. With one retry done and random 0.5 the wait is 1.0 *
  // 0.875 * 1000 = 875 ms.
  const double backoff = std::min(0.5 * std::pow(2.0, retries_done), 8.0);
  const double jitter = 1.0 - 0.25 * std::clamp(random, 0.0, 1.0);
  return milliseconds(static_cast<long long>(backoff * jitter * 1000));
}

std::string Scrub(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would insert asterisks
  // forever.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

void PostResponses(std::shared_ptr<providers::HttpClient> http, ResponsesCall call,
                   std::function<void(Result<std::string>)> done) {
  auto a = std::make_shared<Attempts>();
  a->http = std::move(http);
  // The URL must be built before call is moved away on the next line.
  a->url = ApiUrl(call.root, "responses");
  a->call = std::move(call);
  a->done = std::move(done);
  a->start();
}

}  // namespace modelprovider::openai
