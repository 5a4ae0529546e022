// The raw calls of the streamed answer and the model listing.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "library/logger/logger.h"
#include "library/modelprovider/errorswrap/errorswrap.h"
#include "library/modelprovider/providers/openai/api.h"
#include "library/modelprovider/providers/openai/sdk.h"

namespace modelprovider::openai {
namespace {

using json = nlohmann::json;

// Bytes of a stream received but not yet read by the caller; beyond this the
// transfer is ended rather than buffered without bound.
constexpr std::size_t kMaxBuffered = 8 * 1024 * 1024;

// What the HTTP client's thread hands to the caller's thread.
struct Channel {
  // Guards the fields below: the HTTP callbacks fill them and callResponses empties them, both
  // under this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  // The summed size of the queued chunks, raised when one is queued and lowered when one is taken
  // out.
  std::size_t bytes = 0;
  long status = 0;
  bool finished = false;
  providers::HttpResponse last;
};

// A missing field and one of another type both give "", so callers cannot tell them from an empty
// string.
std::string text(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long integer(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

// Only a line starting with "data: ", space included, and holding a JSON object becomes an event.
// Blank lines, "event:" lines and "data: [DONE]" give none, which callers treat as nothing to do.
std::optional<ResponsesStreamEvent> ParseStreamLine(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (!line.starts_with("data: ")) return std::nullopt;
  // The false turns exceptions off; bad JSON comes back as a discarded value instead.
  json j = json::parse(line.substr(6), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ResponsesStreamEvent ev;
  ev.Type = text(j, "type");
  ev.Delta = text(j, "delta");
  ev.ItemID = text(j, "item_id");
  ev.OutputIndex = integer(j, "output_index");
  ev.ContentIndex = integer(j, "content_index");
  // An error object sets HasError even without code or message, while "error": null leaves it
  // false.
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    ev.HasError = true;
    ev.ErrorCode = text(*e, "code");
    ev.ErrorMessage = text(*e, "message");
  }
  if (auto r = j.find("response"); r != j.end() && r->is_object()) {
    if (auto u = r->find("usage"); u != r->end() && u->is_object()) ev.OutputTokens = integer(*u, "output_tokens");
  }
  // The event written out anew, not the bytes received: whitespace is gone and the keys are in
  // sorted order.
  ev.Json = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return ev;
}

// Blocks the calling thread until the stream ends, the handler fails or the context is done. The
// transfer runs on the HTTP client's thread and passes its chunks through the Channel; this thread
// cuts them into lines and runs the handler.
Error OpenAIClient::callResponses(const Context& ctx, const std::string& body,
                                  const StreamEventHandler& handler) const {
  // Waiting here on the client's own thread would block the thread that has to deliver the chunks.
  if (httpClient_->OnClientThread()) return Error::New("failed to create HTTP request: on the http client's thread");
  logger::Debugf("openai callResponses req:{}", body);

  // Shared with the callbacks, which may still run after this method has returned early.
  auto ch = std::make_shared<Channel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  providers::HttpRequest req;
  req.url = ApiUrl(baseURL_, "responses");
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + apiKey_},
                 {"Accept", "text/event-stream"}};
  req.body = body;
  req.cancel = cancel;
  req.on_data = [ch](long status, std::string_view chunk) {
    std::lock_guard lock(ch->mu);
    ch->status = status;
    // A chunk that fills the buffer to exactly kMaxBuffered is still taken; one byte more is
    // refused.
    if (ch->bytes + chunk.size() > kMaxBuffered) return false;
    ch->bytes += chunk.size();
    ch->chunks.emplace_back(chunk);
    ch->cv.notify_one();
    return true;
  };
  httpClient_->Start(std::move(req), [ch](providers::HttpResponse r) {
    std::lock_guard lock(ch->mu);
    ch->finished = true;
    ch->last = std::move(r);
    ch->cv.notify_one();
  });

  LineSplitter lines;
  std::string error_body;
  Error handler_error;
  bool context_ended = false;
  // Returns false to stop the reading, for one of two reasons that the code after it tells apart:
  // context_ended is set, or handler_error holds the handler's failure.
  const auto onLine = [&](const std::string& line) {
    if (ctx.Done()) {
      context_ended = true;
      return false;
    }
    std::optional<ResponsesStreamEvent> ev = ParseStreamLine(line);
    if (!ev) return true;
    if (Error e = handler(*ev)) {
      handler_error = Error::Wrap("callback execution failed: {}", e);
      return false;
    }
    return true;
  };

  for (;;) {
    std::unique_lock lock(ch->mu);
    // The 200 ms limit lets the loop look at ctx even while the server sends nothing.
    ch->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !ch->chunks.empty() || ch->finished; });
    if (ctx.Done()) context_ended = true;
    if (!context_ended && !ch->chunks.empty()) {
      std::string chunk = std::move(ch->chunks.front());
      ch->chunks.pop_front();
      ch->bytes -= chunk.size();
      const long status = ch->status;
      // Released before the handler runs, so a slow handler does not keep on_data from queueing
      // more chunks.
      lock.unlock();
      // The body of a failed answer is collected for the error text instead of being parsed as
      // events.
      if (status != 200) {
        error_body += chunk;
      } else if (!lines.Feed(chunk, onLine)) {
        cancel->store(true);
        if (handler_error) return handler_error;
      }
      // Goes on with the next chunk before looking at finished, so data queued ahead of the end is
      // still handled.
      if (!context_ended) continue;
    }
    if (context_ended) {
      cancel->store(true);
      logger::Errorf("lisent stream failed err:{}", "context canceled");
      return ErrNetworkUnreachable();
    }
    // Reached only with the lock held and the queue empty, so a finished transfer has nothing left
    // to read.
    if (!ch->finished) continue;

    providers::HttpResponse last = std::move(ch->last);
    lock.unlock();
    if (last.status == 0) {
      logger::Errorf("call responses api failed err:{}", last.error);
      return ErrNetworkUnreachable();
    }
    if (last.status != 200) {
      return Errorf("OpenAI API returned error [{}]: {}", last.status, Scrub(error_body + last.body, apiKey_));
    }
    // Status 200 together with an error means that the answer began but its body broke off.
    if (!last.error.empty()) {
      logger::Errorf("read body failed err:{}", last.error);
      return ErrNetworkUnreachable();
    }
    // A last line without its line end still counts.
    if (std::string rest = lines.TakeRest(); !rest.empty() && !onLine(rest)) {
      if (handler_error) return handler_error;
      logger::Errorf("lisent stream failed err:{}", "context canceled");
      return ErrNetworkUnreachable();
    }
    // A stream read to its end also returns an Error value, so callers must tell this one from a
    // failure.
    return EndOfStream();
  }
}

Result<std::vector<OpenAIClient::Model>> OpenAIClient::getModels(const Context& ctx) const {
  if (httpClient_->OnClientThread()) {
    logger::Errorf("new request failed err:{}", "on the http client's thread");
    return errorswrap::New(errorswrap::ProviderApiUrlInvalid);
  }
  providers::HttpRequest req;
  req.method = "GET";
  req.url = ApiUrl(baseURL_, "models");
  req.headers = {{"Authorization", "Bearer " + apiKey_}};
  auto cancel = std::make_shared<std::atomic<bool>>(ctx.Done());
  req.cancel = cancel;
  providers::HttpResponse r = httpClient_->Do(std::move(req));
  if (r.status == 0) {
    logger::Infof("call openai api failed err:{},openAIclient:{}", r.error, baseURL_);
    return errorswrap::New(errorswrap::ProviderApiUrlInvalid);
  }
  // An answer other than 200 counts as a bad key if its body arrived whole, and as a bad address
  // if reading it failed, like a request that got no status at all.
  if (r.status != 200) {
    logger::Errorf("status code not ok code:{}", r.status);
    if (!r.error.empty()) {
      logger::Errorf("read response body failed: {}", r.error);
      return errorswrap::New(errorswrap::ProviderApiUrlInvalid);
    }
    logger::Errorf("status code not ok body:{}", Scrub(r.body, apiKey_));
    return errorswrap::New(errorswrap::ProviderApiKeyInvalid);
  }
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("decode models response failed: not a JSON object");
  // A 200 answer can still carry an error object; it counts only when its message is not empty.
  if (auto e = j.find("error"); e != j.end() && e->is_object() && !text(*e, "message").empty()) {
    return errorswrap::New(errorswrap::ProviderApiKeyInvalid);
  }
  std::vector<Model> out;
  // Without a "data" array the result is an empty list, not an error.
  if (auto data = j.find("data"); data != j.end() && data->is_array()) {
    for (const json& m : *data) {
      // Entries that are not objects are skipped, but an object without an id stays in the list
      // with an empty one.
      if (!m.is_object()) continue;
      out.push_back(Model{text(m, "id"), text(m, "object"), text(m, "owned_by"), integer(m, "created"),
                          m.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
  }
  return out;
}

}  // namespace modelprovider::openai
