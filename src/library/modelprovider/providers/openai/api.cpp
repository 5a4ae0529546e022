/*
 * Turns chat requests into Responses API bodies, sends them and converts the answers back. A
 * complete call uses the first configured key only, while a streamed call tries the keys that are
 * not blacklisted in random order and the model listing tries them in configured order until one
 * works. Complete calls finish in a callback on the HTTP client's thread, and the blocking variant
 * waits for that callback. For streams, the caller's callback is wrapped into an event handler
 * whose errors decide whether reading, and the trying of keys, goes on.
 */
#include "library/modelprovider/providers/openai/api.h"

#include <algorithm>
#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "library/logger/logger.h"
#include "library/modelprovider/providers/openai/blackkeys.h"
#include "library/modelprovider/providers/openai/sdk.h"

namespace modelprovider::openai {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kDefaultRoot = "https://api.openai.com/v1/";

// Compact output in which invalid UTF-8 is replaced; the default handler would throw on such text.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The last non-empty text part, or none.
const std::string* lastText(const Message& m) {
  const std::string* text = nullptr;
  for (const Part& p : m.Parts) {
    if (p.Type == PartText && !p.Text.empty()) text = &p.Text;
  }
  return text;
}

ojson completionInput(const ChatRequest& request) {
  ojson input = ojson::array();
  for (const Message& m : request.Messages) {
    // One text per message is sent: the parts "a", "b" and "" give "b", and images are left out. A
    // message without text keeps its place with null content.
    const std::string* text = lastText(m);
    input.push_back({{"content", text ? ojson(*text) : ojson(nullptr)}, {"role", m.Role}});
  }
  return input;
}

ojson streamContent(const Message& m) {
  if (m.Parts.empty()) return nullptr;
  // The API names content by direction: text from the user or system is "input_text", and text
  // from the assistant is "output_text".
  const std::string prefix = m.Role == RoleUser || m.Role == RoleSystem ? "input" : "output";
  ojson content = ojson::array();
  for (const Part& p : m.Parts) {
    if (p.Type == PartText) {
      content.push_back({{"type", prefix + "_text"}, {"text", p.Text}});
    } else if (p.Type == PartImage) {
      ojson image{{"type", prefix + "_image"}};
      if (!p.ImageURL.empty()) image["image_url"] = p.ImageURL;
      content.push_back(std::move(image));
    } else {
      content.push_back(nullptr);
    }
  }
  return content;
}

bool knownRole(const Role& r) { return r == RoleUser || r == RoleSystem || r == RoleAssistant; }

std::vector<std::string> shuffledUsableKeys(const config::ProviderConfig& conf) {
  std::vector<std::string> keys;
  for (std::string& k : conf.GetApiKeys()) {
    // Skips keys that earlier calls found invalid, so the list may come out empty even when keys
    // are configured.
    if (!Blackkeys().IsBlack(k)) keys.push_back(std::move(k));
  }
  // One generator per thread needs no lock. The shuffle spreads streamed calls over the keys.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::shuffle(keys.begin(), keys.end(), gen);
  return keys;
}

}  // namespace

std::string CompletionBody(const ChatRequest& request) {
  return dump(ojson{{"input", completionInput(request)}, {"model", request.Model}});
}

std::string StreamBody(const ChatRequest& request) {
  ojson input = ojson::array();
  for (const Message& m : request.Messages) {
    input.push_back({{"role", knownRole(m.Role) ? m.Role : ""}, {"content", streamContent(m)}});
  }
  ojson body;
  body["input"] = std::move(input);
  if (!request.Model.empty()) body["model"] = request.Model;
  body["store"] = false;
  if (request.IsStream) body["stream"] = true;
  // A substring test: "gpt-4o-mini" gets the temperature, "gpt-5-mini" does not.
  if (request.Model.find("gpt-4") != std::string::npos) body["temperature"] = 0.7;
  return dump(body);
}

Result<ChatResponse> ParseCompletion(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  ojson j = ojson::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("decode openai response failed: not a JSON object");
  // Only an error object with a non-empty text code counts as a failure; "error": null in a
  // successful answer passes.
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    auto code = e->find("code");
    if (code != e->end() && code->is_string() && !code->get<std::string>().empty()) {
      return Errorf("call openai response failed err: {}", dump(*e));
    }
  }
  ChatResponse r;
  if (auto v = j.find("id"); v != j.end() && v->is_string()) r.ID = *v;
  if (auto v = j.find("model"); v != j.end() && v->is_string()) r.Model = *v;
  if (auto out = j.find("output"); out != j.end() && out->is_array()) {
    for (const ojson& item : *out) {
      // The output list may also hold other items, such as reasoning; only messages carry the
      // answer.
      if (!item.is_object() || item.value("type", "") != "message") continue;
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const ojson& c : *content) {
        if (c.is_object() && c.value("type", "") == "output_text" && c.contains("text") && c["text"].is_string()) {
          // Each text replaces the one before: "A" followed by "B" leaves "B".
          r.Content = c["text"];
        }
      }
    }
  }
  r.Meta.Vendor = "openai";
  return r;
}

const Error& ErrNetworkUnreachable() {
  // One record for the whole process, because Is compares records and a second error with the same
  // text would not match.
  static const Error e = Error::New("network unreachable");
  return e;
}

// Looks for the vendor's wording in the error's text. StreamCompletion blacklists a key on this
// result, so if the wording changes, invalid keys stay in use.
bool isApikeyInvalid(const Error& err) {
  static const std::string phrase = "Incorrect API key provided";
  const bool contains = err.Text().find(phrase) != std::string::npos;
  logger::Debugf("sub:{},contains:{}", phrase, contains);
  return contains;
}

Provider::Provider(config::ProviderConfig conf, std::shared_ptr<providers::HttpClient> http)
    : httpClient_(http ? std::move(http) : providers::NewHttpClient()), conf_(std::move(conf)) {}

Capability Provider::Capabilities() const { return Capability{"openai", true, 128000}; }

std::string Provider::GetDefaultModel() const { return "gpt-5-mini"; }

void Provider::InvokeCompletionAsync(const Context&, const ChatRequest& request, CompletionDone done) {
  const std::vector<std::string> keys = conf_.GetApiKeys();
  // Never an unauthenticated call to a paid endpoint.
  if (keys.empty()) return done(Error::New("no API key is configured for the AI endpoint"));
  logger::Infof("ai chat msg:{}", dump(completionInput(request)));
  ResponsesCall call;
  call.root = conf_.GetBaseUrl().empty() ? kDefaultRoot : conf_.GetBaseUrl();
  call.api_key = keys.front();
  call.body = CompletionBody(request);
  // Captures the callback and a copy of the key but not the provider, which may be gone when the
  // answer arrives.
  PostResponses(httpClient_, std::move(call), [done = std::move(done), key = keys.front()](Result<std::string> answer) {
    if (answer.err) {
      logger::Errorf("error while calling OpenAI response api failed err: {}", answer.err.Text());
      return done(answer.err);
    }
    Result<ChatResponse> parsed = ParseCompletion(*answer.value);
    // An error object in an HTTP 200 answer may quote the key.
    if (parsed.err) {
      parsed.err = Error::New(Scrub(parsed.err.Text(), key));
      logger::Errorf("error while calling OpenAI response api failed err: {}", parsed.err.Text());
    }
    done(std::move(parsed));
  });
}

Result<ChatResponse> Provider::InvokeCompletion(const Context& ctx, const ChatRequest& request) {
  // The answer is delivered on that thread, so waiting on it would never end.
  if (httpClient_->OnClientThread()) return Error::New("a waiting call on the http client's own thread");
  auto promise = std::make_shared<std::promise<Result<ChatResponse>>>();
  auto future = promise->get_future();
  InvokeCompletionAsync(ctx, request, [promise](Result<ChatResponse> r) { promise->set_value(std::move(r)); });
  return future.get();
}

// Translates vendor events for the caller's callback. Text deltas and the completed event are
// passed on, an error event becomes an error without reaching the callback, and other events are
// ignored so that reading continues.
StreamEventHandler Provider::WrapStreamCallback(StreamChatCallback callback) const {
  return [callback = std::move(callback)](const ResponsesStreamEvent& ev) -> Error {
    Error err;
    if (ev.Type == "response.output_text.delta") {
      // An empty delta is not worth a call, and reading goes on.
      if (ev.Delta.empty()) return {};
      StreamEvent out;
      out.Kind = StreamEventDelta;
      out.Text = ev.Delta;
      err = callback(out);
    } else if (ev.Type == "response.completed") {
      StreamEvent out;
      out.Kind = StreamEventCompleted;
      out.OutputTokens = ev.OutputTokens;
      err = callback(out);
    } else if (ev.Type == "response.error" || ev.Type == "response.failed") {
      if (ev.HasError) return Errorf("OpenAI streaming error: {} ({})", ev.ErrorMessage, ev.ErrorCode);
      return Errorf("unknown OpenAI streaming error: {}", ev.Json);
    }
    // Wrapping keeps the cause, so StreamCompletion can still recognise an EndOfStream() that the
    // callback returned.
    if (err) return Error::Wrap("callback execution failed: {}", err);
    return {};
  };
}

// Sends the same body with one key after another until a stream ends or a failure makes further
// keys pointless. The caller receives a fixed error text; the scrubbed details go to the log only.
Error Provider::StreamCompletion(const Context& ctx, const ChatRequest& request, StreamChatCallback callback) {
  const std::string body = StreamBody(request);
  const std::vector<std::string> keys = shuffledUsableKeys(conf_);
  logger::Debugf("call openai apikeys:{}", keys.size());
  const StreamEventHandler handler = WrapStreamCallback(std::move(callback));
  std::string last;
  bool called = false;
  for (const std::string& key : keys) {
    called = true;
    OpenAIClient client(key, conf_.GetBaseUrl(), httpClient_);
    Error err = client.callResponses(ctx, body, handler);
    if (!err) return {};
    // Equality holds for the bare sentinel only. One returned by the callback arrives wrapped and
    // is caught by Is further down.
    if (err == EndOfStream()) return err;  // the server ended the stream normally
    // A stream's error event may quote the key.
    last = Scrub(err.Text(), key);
    logger::Errorf("do callResponses api failed err:{}", last);
    if (isApikeyInvalid(err)) Blackkeys().AddBlackKey(key);
    // Another key would not help when the endpoint itself cannot be reached.
    if (err.Is(ErrNetworkUnreachable())) break;
    if (err.Is(EndOfStream())) return err;  // a callback asked to end the whole call
  }
  if (!called) return {};
  logger::Errorf("call cloud model failed err:{}", last);
  return Error::New("cloud model server internal error");
}

Result<std::vector<ModelInfo>> Provider::ListModels(const Context& ctx) {
  Error last;
  for (const std::string& key : conf_.GetApiKeys()) {
    OpenAIClient client(key, conf_.GetBaseUrl(), httpClient_);
    Result<std::vector<OpenAIClient::Model>> got = client.getModels(ctx);
    if (got.err) {
      logger::Errorf("call responses api failed err:{}", got.err.Text());
      last = got.err;
      // A failed key only moves on to the next one; the first listing that succeeds is returned,
      // even if it is empty.
      continue;
    }
    std::vector<ModelInfo> out;
    for (const OpenAIClient::Model& m : *got.value) {
      ModelInfo info;
      info.RealID = m.ID;
      info.DisplayName = m.ID;
      info.Vendor = m.OwnedBy;
      info.Raw = m.Json;
      out.push_back(std::move(info));
    }
    return out;
  }
  if (last) return last;
  // Reached when no key is configured: the result holds neither a list nor an error, so callers
  // must test value before reading it.
  return Result<std::vector<ModelInfo>>();
}

}  // namespace modelprovider::openai
