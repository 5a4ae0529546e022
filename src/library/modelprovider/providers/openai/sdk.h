// The client layer of the Responses API used for complete answers: one POST
// to API root + "/responses", retried on failed connections and on the
// statuses that ask for it, with the waits the server names or a backoff.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "library/modelprovider/error.h"
#include "library/modelprovider/providers/http_client.h"

namespace modelprovider::openai {

// The API root and a path segment joined with exactly one "/". The root holds
// the version segment ("https://api.openai.com/v1", with or without a final
// "/"); a root without a path gives "/" + segment.
std::string ApiUrl(std::string_view root, std::string_view segment);

inline constexpr int kMaxRetries = 2;

// Whether an attempt that ended like this is tried again ("x-should-retry"
// decides when present; else failed connections, 408, 409, 429 and 5xx).
bool ShouldRetry(const providers::HttpResponse& r);
// The wait before the next attempt after `retries_done` retries; `random01`
// in [0, 1) takes up to a quarter off the backoff.
std::chrono::milliseconds RetryDelay(const providers::HttpResponse& r, int retries_done, double random01);

// Replaces every occurrence of `secret` in `text`, so that an error text
// never carries a key that a server echoed.
std::string Scrub(std::string text, const std::string& secret);

struct ResponsesCall {
  std::string root;
  std::string api_key;
  std::string body;  // the JSON request
};

// The answer's body on status 2xx, else an error carrying the status and the
// body. `done` runs once, on the HTTP client's thread.
void PostResponses(std::shared_ptr<providers::HttpClient> http, ResponsesCall call,
                   std::function<void(Result<std::string>)> done);

}  // namespace modelprovider::openai
