/*
 * Wraps a provider so that requests and answers have their gaps filled. The blocking and the
 * asynchronous call share the same two steps: prepare checks the request before it is sent, and
 * complete fills in the answer afterwards.
 */
#include "library/modelprovider/client.h"

namespace modelprovider {

void Provider::InvokeCompletionAsync(const Context& ctx, const ChatRequest& request, CompletionDone done) {
  done(InvokeCompletion(ctx, request));
}

Error Client::prepare(ChatRequest& request) const {
  if (request.Messages.empty()) return Error::New("empty messages");
  if (request.Model.empty()) request.Model = defaultModel_;
  return {};
}

Result<ChatResponse> Client::complete(Result<ChatResponse> result, const std::string& model) const {
  // Errors and empty results pass through untouched; below, only blank fields are filled, so what
  // the provider reported wins.
  if (result.err || !result.value) return result;
  ChatResponse& r = *result.value;
  if (r.Meta.Vendor.empty()) r.Meta.Vendor = provider_->Capabilities().Vendor;
  if (r.Meta.CreatedAt == std::chrono::system_clock::time_point{}) r.Meta.CreatedAt = std::chrono::system_clock::now();
  if (r.Model.empty()) r.Model = model;
  return result;
}

Result<ChatResponse> Client::Chat(const Context& ctx, ChatRequest request) const {
  if (Error e = prepare(request)) return e;
  return complete(provider_->InvokeCompletion(ctx, request), request.Model);
}

void Client::ChatAsync(const Context& ctx, ChatRequest request, CompletionDone done) const {
  if (Error e = prepare(request)) return done(e);
  // Copied because the continuation may run after this function has returned and its request
  // parameter is gone.
  std::string model = request.Model;
  // The provider is held by the continuation, so the client may go first.
  provider_->InvokeCompletionAsync(
      ctx, request, [self = *this, model = std::move(model), done = std::move(done)](Result<ChatResponse> r) {
        done(self.complete(std::move(r), model));
      });
}

}  // namespace modelprovider
