// The OpenAI Responses provider: complete answers (the chat system's only
// use), streamed answers with key rotation and the key blacklist, and the
// model listing. Every address derives from the configured API root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/modelprovider/client.h"
#include "library/modelprovider/config/types.h"
#include "library/modelprovider/providers/http_client.h"

namespace modelprovider::openai {

// Returned by the raw streamed call whenever the endpoint cannot be reached or read.
const Error& ErrNetworkUnreachable();

struct ResponsesStreamEvent {
  std::string Type;
  std::string Delta;
  std::string ItemID;
  long long OutputIndex = 0;
  long long ContentIndex = 0;
  bool HasError = false;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::int64_t OutputTokens = 0;  // usage.output_tokens of `response`
  std::string Json;  // the whole event
};

using StreamEventHandler = std::function<Error(const ResponsesStreamEvent&)>;

// The address and credentials of one raw call.
class OpenAIClient {
 public:
  OpenAIClient(std::string api_key, std::string base_url, std::shared_ptr<providers::HttpClient> http)
      : apiKey_(std::move(api_key)), baseURL_(std::move(base_url)), httpClient_(std::move(http)) {}

  // POSTs `body` and hands each event of the answer to `handler` on the
  // calling thread. A normal end comes back as EndOfStream().
  Error callResponses(const Context& ctx, const std::string& body, const StreamEventHandler& handler) const;

  struct Model {
    std::string ID, Object, OwnedBy;
    std::int64_t Created = 0;
    std::string Json;
  };
  Result<std::vector<Model>> getModels(const Context& ctx) const;

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::shared_ptr<providers::HttpClient> httpClient_;
};

// Splits a byte stream into lines; a line ends at "\n".
class LineSplitter {
 public:
  // Feeds bytes; calls `line` for every completed line until it returns false.
  template <class F>
  bool Feed(std::string_view bytes, F&& line) {
    for (;;) {
      auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        return true;
      }
      pending_.append(bytes.substr(0, nl));
      std::string done;
      done.swap(pending_);
      bytes.remove_prefix(nl + 1);
      if (!line(done)) return false;
    }
  }
  // What is left after the last line end.
  std::string TakeRest() { return std::exchange(pending_, {}); }

 private:
  std::string pending_;
};

// A data line's event, or none for lines that carry no JSON event.
std::optional<ResponsesStreamEvent> ParseStreamLine(std::string_view line);

bool isApikeyInvalid(const Error& err);

class Provider : public modelprovider::Provider {
 public:
  // Without an HTTP client the shared one is used.
  Provider(config::ProviderConfig conf, std::shared_ptr<providers::HttpClient> http);

  Capability Capabilities() const override;
  std::string GetDefaultModel() const override;
  Result<ChatResponse> InvokeCompletion(const Context& ctx, const ChatRequest& request) override;
  void InvokeCompletionAsync(const Context& ctx, const ChatRequest& request, CompletionDone done) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;
  Error StreamCompletion(const Context& ctx, const ChatRequest& request, StreamChatCallback callback) override;

  StreamEventHandler WrapStreamCallback(StreamChatCallback callback) const;

 private:
  std::shared_ptr<providers::HttpClient> httpClient_;
  config::ProviderConfig conf_;
};

// The JSON bodies the provider sends (exposed for tests).
std::string CompletionBody(const ChatRequest& request);
std::string StreamBody(const ChatRequest& request);
// The complete answer read from the body of a successful call.
Result<ChatResponse> ParseCompletion(const std::string& body);

}  // namespace modelprovider::openai
