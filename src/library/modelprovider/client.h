// The vendor-neutral contract: the Provider interface every vendor adapter
// implements, and the thin Client the chat system calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/modelprovider/context.h"
#include "library/modelprovider/dto.h"
#include "library/modelprovider/error.h"

namespace modelprovider {

using CompletionDone = std::function<void(Result<ChatResponse>)>;

class Provider {
 public:
  virtual ~Provider() = default;

  virtual Capability Capabilities() const = 0;
  virtual std::string GetDefaultModel() const = 0;
  // Sends the whole conversation and waits for the complete answer.
  virtual Result<ChatResponse> InvokeCompletion(const Context& ctx, const ChatRequest& request) = 0;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
  // Delivers the answer through `callback`, on the caller's thread.
  virtual Error StreamCompletion(const Context& ctx, const ChatRequest& request, StreamChatCallback callback) = 0;

  // The complete answer without a waiting thread: returns at once and runs
  // `done` exactly once, later. A provider with no I/O of its own answers
  // through InvokeCompletion on the calling thread (the default).
  virtual void InvokeCompletionAsync(const Context& ctx, const ChatRequest& request, CompletionDone done);
};

class Client {
 public:
  Client(std::shared_ptr<Provider> provider, std::string default_model)
      : provider_(std::move(provider)), defaultModel_(std::move(default_model)) {}

  // Never streams: IsStream is passed along, StreamCompletion is not called.
  Result<ChatResponse> Chat(const Context& ctx, ChatRequest request) const;
  // Chat without a waiting thread; `done` runs exactly once, on the provider's
  // I/O thread (so it must not block) or, for an empty request, at once.
  void ChatAsync(const Context& ctx, ChatRequest request, CompletionDone done) const;

  const std::string& DefaultModel() const { return defaultModel_; }

 private:
  Error prepare(ChatRequest& request) const;
  Result<ChatResponse> complete(Result<ChatResponse> result, const std::string& model) const;

  std::shared_ptr<Provider> provider_;
  std::string defaultModel_;
};

}  // namespace modelprovider
