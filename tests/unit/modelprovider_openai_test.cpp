// The Responses provider against the local fake endpoint (a Node child
// process speaking the real wire format).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"
#include <nlohmann/json.hpp>

#include "library/modelprovider/errorswrap/errorswrap.h"
#include "library/modelprovider/providers/openai/api.h"
#include "library/modelprovider/providers/openai/blackkeys.h"
#include "library/modelprovider/providers/openai/sdk.h"
#include "library/modelprovider/providers/proxy.h"
#include "library/logger/logger.h"
#include "support/fake_responses.h"
#include "support/temp_dir.h"

namespace {

namespace mp = modelprovider;
using mp::openai::Provider;
using nlohmann::json;

// Runs a Provider against one fake endpoint that is started once for the whole suite. The fake is
// reset before each test, so the requests it reports belong to the current test. The model name in
// a request selects how the fake behaves, which is why many tests use names that are no real
// models.
class OpenAIProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new testsupport::FakeResponses(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override { fake->Reset(); }

  // An empty root means the fake's "/v1", so callers who want another address must pass it in
  // full. No HTTP client is handed over; tests that need special settings build the Provider
  // themselves with MakeHttpClient.
  static Provider MakeProvider(std::vector<std::string> keys = {"sk-test-key-0001"}, std::string root = "") {
    if (root.empty()) root = fake->Url() + "/v1";
    return Provider(mp::config::ProviderConfig(root, std::move(keys)), nullptr);
  }

  // A system message followed by a user message. IsStream and Temperature stay unset, so tests
  // that need them set them on the result.
  static mp::ChatRequest Ask(const std::string& model, const std::string& text) {
    mp::ChatRequest r;
    r.Model = model;
    r.Messages = {mp::TextMessage(mp::RoleSystem, "be brief"), mp::TextMessage(mp::RoleUser, text)};
    return r;
  }

  // The requests the fake received for the Responses route.
  static std::vector<json> Calls() {
    // Requests to other routes, such as "/models", are left out, so the size of the result is the
    // number of answer attempts.
    std::vector<json> out;
    for (const json& r : fake->Requests()) {
      if (r["path"].get<std::string>().ends_with("/responses")) out.push_back(r);
    }
    return out;
  }

  // Created and deleted by the suite hooks above; it is null outside of them.
  static testsupport::FakeResponses* fake;
};
testsupport::FakeResponses* OpenAIProvider::fake = nullptr;

TEST_F(OpenAIProvider, CompleteAnswerTakesTheLastOutputText) {
  struct Case {
    const char* model;
    std::string content;
  } cases[] = {
      {"gpt-5-mini", "AI: hello"},  // a reasoning item, then a message item
      {"multi-output", "third"},    // the last text of all message items; texts are not joined
      {"no-output", ""},            // no output text is no error
  };
  Provider p = MakeProvider();
  for (const Case& c : cases) {
    mp::Result<mp::ChatResponse> r = p.InvokeCompletion(mp::Context::Background(), Ask(c.model, "hello"));
    ASSERT_FALSE(r.err) << c.model << ": " << r.err.Text();
    EXPECT_EQ(r.value->Content, c.content) << c.model;
    EXPECT_EQ(r.value->Model, c.model);
    EXPECT_TRUE(r.value->ID.starts_with("resp_"));
    EXPECT_EQ(r.value->Meta.Vendor, "openai");
  }
}

TEST_F(OpenAIProvider, CompleteAnswerSendsOnlyInputAndModel) {
  mp::ChatRequest r = Ask("gpt-4o", "what now?");
  r.Temperature = 0.2;  // carried, not sent
  // A message without any text part must still be sent, with null as its content, so that the
  // conversation keeps its order and length.
  r.Messages.push_back(mp::Message{mp::RoleAssistant, {mp::Part{.Type = mp::PartImage, .ImageURL = "x.png"}}});
  // Text parts are not joined: of "dropped", an empty text and "kept", the last one becomes the
  // content.
  r.Messages.push_back(mp::Message{mp::RoleUser,
                                   {mp::Part{.Type = mp::PartText, .Text = "dropped"},
                                    mp::Part{.Type = mp::PartText, .Text = ""},
                                    mp::Part{.Type = mp::PartText, .Text = "kept"}}});
  ASSERT_FALSE(MakeProvider().InvokeCompletion(mp::Context::Background(), r).err);

  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/responses");
  EXPECT_EQ(calls[0]["authorization"], "Bearer sk-test-key-0001");
  // Compared as parsed JSON, so the order of members does not matter, but an additional one such
  // as the temperature would fail the test.
  EXPECT_EQ(calls[0]["body"], json::parse(R"({"input":[{"content":"be brief","role":"system"},
      {"content":"what now?","role":"user"},{"content":null,"role":"assistant"},
      {"content":"kept","role":"user"}],"model":"gpt-4o"})"));
}

TEST_F(OpenAIProvider, EveryCallDerivesItsAddressFromTheOneRoot) {
  // With or without a final "/", the version segment is never doubled; a
  // root without a path gives "/responses".
  struct Case {
    std::string root;
    const char* path;
  } cases[] = {{fake->Url() + "/v1", "/v1"}, {fake->Url() + "/v1/", "/v1"}, {fake->Url(), ""}};
  for (const Case& c : cases) {
    // Reset in each round, so that the list of paths below holds just the three requests of this
    // case.
    fake->Reset();
    Provider p = MakeProvider({"sk-a"}, c.root);
    ASSERT_FALSE(p.InvokeCompletion(mp::Context::Background(), Ask("gpt-5-mini", "x")).err) << c.root;
    ASSERT_FALSE(p.ListModels(mp::Context::Background()).err) << c.root;
    mp::ChatRequest s = Ask("gpt-5-mini", "x");
    s.IsStream = true;
    // A stream that ran to its end returns the end marker and not an empty error.
    EXPECT_EQ(p.StreamCompletion(mp::Context::Background(), s, [](const mp::StreamEvent&) { return mp::Error(); }),
              mp::EndOfStream());
    std::vector<std::string> paths;
    for (const json& r : fake->Requests()) paths.push_back(r["path"]);
    const std::string base = c.path;
    EXPECT_EQ(paths, (std::vector<std::string>{base + "/responses", base + "/models", base + "/responses"})) << c.root;
  }
}

TEST_F(OpenAIProvider, RetriesFollowTheStatusAndTheServersHints) {
  struct Case {
    const char* model;
    std::size_t attempts;
    // Counts the first try as well: 3 means one call and two retries.
    bool ok;
    const char* in_error;
    // libcurl itself sends a request again, once, when a reused keep-alive
    // connection closes before any answer.
    std::size_t extra_by_curl = 0;
  } cases[] = {
      {"retry-after", 2, true, ""},       // 429 with Retry-After: 1
      {"retry-after-ms", 2, true, ""},    // 429 with Retry-After-Ms
      {"500-then-ok", 2, true, ""},       // backoff
      {"drop-once", 2, true, "", 1},      // a dropped connection is retried
      {"retry-400", 2, true, ""},         // x-should-retry: true overrides the status
      {"always-500", 3, false, ": 500 Internal Server Error {\"error\":{\"message\":\"down\"}}"},
      {"no-retry-500", 1, false, "do not retry"},  // x-should-retry: false
      {"bad-request", 1, false, "400 Bad Request"},
      {"drop", 3, false, "POST \"", 1},
  };
  // One Provider serves all the cases, so connections may be reused between them. This is what
  // makes libcurl's own repeat possible.
  Provider p = MakeProvider();
  for (const Case& c : cases) {
    fake->Reset();
    mp::Result<mp::ChatResponse> r = p.InvokeCompletion(mp::Context::Background(), Ask(c.model, "retry me"));
    EXPECT_GE(Calls().size(), c.attempts) << c.model;
    // For "drop" the fake may see 3 or 4 requests: three attempts, plus one that libcurl may have
    // sent again by itself.
    EXPECT_LE(Calls().size(), c.attempts + c.extra_by_curl) << c.model;
    EXPECT_EQ(!r.err, c.ok) << c.model << ": " << r.err.Text();
    if (!c.ok) {
      EXPECT_NE(r.err.Text().find(c.in_error), std::string::npos) << c.model << ": " << r.err.Text();
    } else if (r.value) {
      EXPECT_EQ(r.value->Content, "AI: retry me") << c.model;
    }
  }
}

TEST_F(OpenAIProvider, ErrorsNeverCarryTheKey) {
  // The fake echoes the key in its 400 and 401 bodies.
  Provider p = MakeProvider({"sk-secret-echoed-0042"});
  mp::Result<mp::ChatResponse> r = p.InvokeCompletion(mp::Context::Background(), Ask("bad-request", "x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().find("sk-secret-echoed-0042"), std::string::npos) << r.err.Text();
  // The key alone is replaced by ***, and the rest of the server's message stays readable.
  EXPECT_NE(r.err.Text().find("Invalid request from key ***"), std::string::npos) << r.err.Text();

  Provider bad = MakeProvider({"bad-secret-0043"});
  mp::Error s = bad.StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "x"),
                                     [](const mp::StreamEvent&) { return mp::Error(); });
  // A failed stream returns this general text; what the server said is not part of it.
  EXPECT_EQ(s.Text(), "cloud model server internal error");
}

// Some compatible endpoints answer a wrong key with HTTP 200 and an error
// object that quotes it.
TEST_F(OpenAIProvider, AnErrorObjectQuotingTheKeyReachesNeitherTheErrorNorTheLog) {
  testsupport::TempDir dir("key-echo");
  // Sends the log to a file in the temporary directory so that its text can be searched below.
  ASSERT_TRUE(logger::Init((dir.path() / "log").string()));
  const std::string key = "sk-secret-in-error-object-0044";
  Provider p = MakeProvider({key});
  mp::Result<mp::ChatResponse> r = p.InvokeCompletion(mp::Context::Background(), Ask("error-member-key", "x"));
  ASSERT_TRUE(r.err);
  // The answer has status 200, so the failure has to be found in the body's error object, and the
  // key masked there too.
  EXPECT_NE(r.err.Text().find("Incorrect API key provided: ***"), std::string::npos) << r.err.Text();
  mp::Error s = p.StreamCompletion(mp::Context::Background(), Ask("stream-error-key", "x"),
                                   [](const mp::StreamEvent&) { return mp::Error(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Text().find(key), std::string::npos) << s.Text();
  // Turns the logger away from the file before it is read and before its directory goes away with
  // the test.
  logger::Init("/dev/null");
  const std::string log = testsupport::TempDir::Read(dir.path() / "log");
  // Finding the masked text shows that the message was logged and masked. The absence of the key
  // alone would also hold for an empty log.
  EXPECT_NE(log.find("Incorrect API key provided: ***"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(OpenAIProvider, ErrorMemberFailsTheAnswer) {
  mp::Result<mp::ChatResponse> r = MakeProvider().InvokeCompletion(mp::Context::Background(), Ask("error-member", "x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(),
            R"(call openai response failed err: {"code":"server_error","message":"The server had an error"})");
}

TEST_F(OpenAIProvider, NoKeyMeansNoCall) {
  mp::Result<mp::ChatResponse> r = MakeProvider({}).InvokeCompletion(mp::Context::Background(), Ask("gpt-5-mini", "x"));
  ASSERT_TRUE(r.err);
  // Looks at all requests, not just Calls(), so a request to any other route would be noticed too.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(OpenAIProvider, ManyAnswersWaitTogetherWithoutAThreadEach) {
  Provider p = MakeProvider();
  constexpr int kCalls = 60;
  // Guards done and answers, which the callbacks write while this thread waits.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::string> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    p.InvokeCompletionAsync(mp::Context::Background(), Ask("slow-300", std::string("q").append(std::to_string(i))),
                            [&, i](mp::Result<mp::ChatResponse> r) {
                              // The lock is held through notify_one. The waiting thread cannot go
                              // on and leave the test, destroying cv, until the last callback has
                              // finished with it.
                              std::lock_guard lock(mu);
                              answers[i] = r.err ? "error: " + r.err.Text() : r.value->Content;
                              ++done;
                              cv.notify_one();
                            });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kCalls; }));
  // Answers may arrive in any order; each callback writes to the place of its own question, so
  // mixed-up replies would show here.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], std::string("AI: q").append(std::to_string(i)));
}

TEST_F(OpenAIProvider, AnExchangeLongerThanTheLimitFails) {
  mp::providers::HttpSettings s;
  // Limits the whole exchange to one second, which the slow answer of the model asked below
  // exceeds.
  s.total_timeout = std::chrono::seconds(1);
  Provider p(mp::config::ProviderConfig(fake->Url() + "/v1", {"sk-a"}), mp::providers::MakeHttpClient(s));
  mp::Result<mp::ChatResponse> r = p.InvokeCompletion(mp::Context::Background(), Ask("slow-2500", "late"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("Timeout"), std::string::npos) << r.err.Text();
}

// --- streamed answers ---

struct Collected {
  std::string text;
  std::vector<int> kinds;
  // Stays at -1 if no completion event arrives, which keeps that case apart from a reported count
  // of 0.
  std::int64_t tokens = -1;
};

// Builds a callback that records each event first and then returns fail_with, so even a failing
// callback leaves its event in c. An empty error lets the stream go on. c is captured by reference
// and must outlive the call.
mp::StreamChatCallback Collect(Collected& c, mp::Error fail_with = {}) {
  return [&c, fail_with](const mp::StreamEvent& ev) {
    c.kinds.push_back(ev.Kind);
    if (ev.Kind == mp::StreamEventDelta) c.text += ev.Text;
    if (ev.Kind == mp::StreamEventCompleted) c.tokens = ev.OutputTokens;
    return fail_with;
  };
}

TEST_F(OpenAIProvider, StreamDeliversDeltasThenCompletion) {
  mp::ChatRequest r = Ask("gpt-5-mini", "stream please");
  r.IsStream = true;
  Collected c;
  mp::Error err = MakeProvider().StreamCompletion(mp::Context::Background(), r, Collect(c));
  EXPECT_EQ(err, mp::EndOfStream()) << "a stream the server ended comes back as the end marker";
  EXPECT_EQ(c.text, "AI: stream please");
  ASSERT_FALSE(c.kinds.empty());
  EXPECT_EQ(c.kinds.back(), mp::StreamEventCompleted);
  EXPECT_EQ(std::count(c.kinds.begin(), c.kinds.end(), int(mp::StreamEventDelta)), 2) << "empty deltas are skipped";
  EXPECT_EQ(c.tokens, 7);

  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["accept"], "text/event-stream");
  // Compares the raw text, so the order of members counts here. Unlike the unstreamed request,
  // each message carries a list of typed parts, and "store" and "stream" are sent explicitly.
  EXPECT_EQ(calls[0]["raw"],
            R"({"input":[{"role":"system","content":[{"type":"input_text","text":"be brief"}]},)"
            R"({"role":"user","content":[{"type":"input_text","text":"stream please"}]}],)"
            R"("model":"gpt-5-mini","store":false,"stream":true})");
}

TEST_F(OpenAIProvider, StreamSkipsLinesThatAreNoDataEvents) {
  for (const char* model : {"stream-junk", "stream-no-final-newline"}) {
    Collected c;
    mp::Error err = MakeProvider().StreamCompletion(mp::Context::Background(), Ask(model, "j"), Collect(c));
    EXPECT_EQ(err, mp::EndOfStream()) << model;
    // For "stream-no-final-newline" the text is complete only if the last line, which no newline
    // ends, is handled as well.
    EXPECT_EQ(c.text, std::string(model) == "stream-junk" ? "AI: j" : "onetwo") << model;
  }
}

TEST_F(OpenAIProvider, StreamErrorTriesTheNextKeyFromTheStart) {
  Collected c;
  mp::Error err =
      MakeProvider({"sk-one", "sk-two"}).StreamCompletion(mp::Context::Background(), Ask("stream-error-once", "abcdef"), Collect(c));
  EXPECT_EQ(err, mp::EndOfStream());
  // Deltas already delivered cannot be taken back. A caller that joins the texts therefore sees
  // "AI:" from the failed attempt in front of the full "AI: abcdef".
  EXPECT_EQ(c.text, "AI:AI: abcdef") << "the first attempt's delta, then the whole second answer";
  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Asserts two different keys but not which came first.
  EXPECT_NE(calls[0]["authorization"], calls[1]["authorization"]);

  fake->Reset();
  Collected one;
  err = MakeProvider({"sk-one"}).StreamCompletion(mp::Context::Background(), Ask("stream-error", "x"), Collect(one));
  // With a single key there is nothing left to try, and the stream's error becomes the general
  // text.
  EXPECT_EQ(err.Text(), "cloud model server internal error");
}

TEST_F(OpenAIProvider, WrongKeysAreBlackListedAndSkipped) {
  const std::string bad = "bad-key-" + std::to_string(::getpid());
  Collected c;
  mp::Error err = MakeProvider({bad, "sk-good-1"}).StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "k"), Collect(c));
  EXPECT_EQ(err, mp::EndOfStream());
  EXPECT_EQ(c.text, "AI: k");
  // The keys may be tried in either order. If the bad one came first there were two calls and it
  // is now black-listed; if the good one came first there was one call and the bad key is still
  // unknown.
  const bool bad_tried = Calls().size() == 2;
  EXPECT_EQ(mp::openai::Blackkeys().IsBlack(bad), bad_tried);
  // Added by hand so that the next part holds whichever key was tried first.
  mp::openai::Blackkeys().AddBlackKey(bad);

  // Later calls skip it; with every key black-listed nothing is called at all.
  fake->Reset();
  Collected none;
  err = MakeProvider({bad}).StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "k"), Collect(none));
  // This is no failure: the call returns an empty error, and not the end marker either, without a
  // single event.
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.kinds.empty());
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(OpenAIProvider, UnreachableEndpointStopsAtTheFirstKey) {
  // Keeps what the failing call prints out of the test's output; the captured text is dropped.
  testsupport::CaptureStdout();
  Collected c;
  Provider p(mp::config::ProviderConfig("http://127.0.0.1:9/v1", {"sk-1", "sk-2", "sk-3"}), nullptr);
  mp::Error err = p.StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "x"), Collect(c));
  testsupport::CapturedStdout();
  EXPECT_EQ(err.Text(), "cloud model server internal error");
  EXPECT_TRUE(c.kinds.empty());
}

TEST_F(OpenAIProvider, CallbackErrorsEndTheAttempt) {
  // An ordinary error: every key is tried, then the call fails.
  Collected c;
  mp::Error err = MakeProvider({"sk-1", "sk-2"}).StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "c"),
                                                                  Collect(c, mp::Error::New("stop here")));
  EXPECT_EQ(err.Text(), "cloud model server internal error");
  EXPECT_EQ(Calls().size(), 2u);

  // The end marker ends the whole call at once, wrapped twice.
  fake->Reset();
  Collected eof;
  err = MakeProvider({"sk-1", "sk-2"}).StreamCompletion(mp::Context::Background(), Ask("gpt-5-mini", "c"),
                                                       Collect(eof, mp::EndOfStream()));
  // Is() is needed here, because the marker comes back wrapped and a plain comparison with
  // EndOfStream() would not do.
  EXPECT_TRUE(err.Is(mp::EndOfStream()));
  EXPECT_EQ(err.Text(), "callback execution failed: callback execution failed: EOF");
  // The second key is not tried: unlike an ordinary error, the end marker says that the caller
  // wants no more.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(OpenAIProvider, StreamBodyOnlyCarriesTemperatureForGpt4) {
  mp::ChatRequest r = Ask("gpt-4.1-mini", "t");
  // An assistant's image becomes an "output_image" part. A part of an unknown type keeps its place
  // in the list as null.
  r.Messages.push_back(mp::Message{mp::RoleAssistant, {mp::Part{.Type = mp::PartImage, .ImageURL = "u"}, mp::Part{.Type = "audio"}}});
  // The unknown role "tool" is sent as an empty string, and a message without parts gets null as
  // its content.
  r.Messages.push_back(mp::Message{"tool", {}});
  json body = json::parse(mp::openai::StreamBody(r));
  // The request sets no temperature; the body builder adds 0.7 for this model.
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  // "stream" is not yet in this body, though the request that reaches the endpoint has it, so it
  // is added later.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["input"][2], json::parse(R"({"role":"assistant","content":[{"type":"output_image","image_url":"u"},null]})"));
  EXPECT_EQ(body["input"][3], json::parse(R"({"role":"","content":null})"));
  EXPECT_FALSE(json::parse(mp::openai::StreamBody(Ask("gpt-5-mini", "t"))).contains("temperature"));
}

TEST(OpenAIStreamEvents, MappingOfEventTypes) {
  Provider p(mp::config::ProviderConfig(), nullptr);
  Collected c;
  mp::openai::StreamEventHandler h = p.WrapStreamCallback(Collect(c));
  // Takes the parsed event out of its optional, so it may be used just for lines that do hold an
  // event.
  auto ev = [](const std::string& line) { return *mp::openai::ParseStreamLine(line); };

  EXPECT_FALSE(h(ev(R"(data: {"type":"response.output_text.delta","delta":"hi"})")));
  // An empty delta and the in_progress event below are accepted without an error and without
  // reaching the callback, which is why c.kinds has two entries.
  EXPECT_FALSE(h(ev(R"(data: {"type":"response.output_text.delta","delta":""})")));
  EXPECT_FALSE(h(ev(R"(data: {"type":"response.in_progress"})")));
  EXPECT_FALSE(h(ev(R"(data: {"type":"response.completed","response":{"usage":{"output_tokens":12}}})")));
  EXPECT_EQ(c.text, "hi");
  EXPECT_EQ(c.kinds, (std::vector<int>{mp::StreamEventDelta, mp::StreamEventCompleted}));
  EXPECT_EQ(c.tokens, 12);

  EXPECT_EQ(h(ev(R"(data: {"type":"response.error","error":{"code":"c1","message":"went wrong"}})")).Text(),
            "OpenAI streaming error: went wrong (c1)");
  // The message inside "response" is not picked out; the whole event is quoted instead.
  // nlohmann::json sorts member names, so "response" comes before "type" although it arrived after
  // it.
  EXPECT_EQ(h(ev(R"(data: {"type":"response.failed","response":{"error":{"message":"inside"}}})")).Text(),
            R"(unknown OpenAI streaming error: {"response":{"error":{"message":"inside"}},"type":"response.failed"})");

  // The prefix must be "data: " with the blank: the second line is skipped for lack of it,
  // although its JSON is fine.
  for (const char* skipped : {"event: response.output_text.delta", R"(data:{"type":"x"})", "data: [DONE]", ": ping", ""}) {
    EXPECT_FALSE(mp::openai::ParseStreamLine(skipped)) << skipped;
  }
}

TEST(OpenAIStreamEvents, LinesSplitAnywhereComeBackWhole) {
  const std::string stream = "data: {\"a\":1}\n\ndata: {\"b\":2}\nlast";
  // Steps of 1, 2 and 5 bytes cut through the middle of lines, while 4096 delivers the whole text
  // at once. The result must be the same.
  for (std::size_t step : {1u, 2u, 5u, 4096u}) {
    mp::openai::LineSplitter s;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      s.Feed(std::string_view(stream).substr(i, step), [&](const std::string& l) {
        lines.push_back(l);
        return true;
      });
    }
    // The blank line between events is reported too. "last" has no newline yet and is held back
    // until TakeRest() asks for it.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\":1}", "", "data: {\"b\":2}"})) << step;
    EXPECT_EQ(s.TakeRest(), "last");
  }
}

TEST_F(OpenAIProvider, ListModels) {
  // A refused key must not end the listing: the good one still gives the answer.
  mp::Result<std::vector<mp::ModelInfo>> r = MakeProvider({"bad-first", "sk-good"}).ListModels(mp::Context::Background());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value->size(), 2u);
  EXPECT_EQ((*r.value)[0].RealID, "gpt-5-mini");
  EXPECT_EQ((*r.value)[0].DisplayName, "gpt-5-mini");
  EXPECT_EQ((*r.value)[1].Vendor, "system");
  EXPECT_EQ(json::parse((*r.value)[1].Raw)["created"], 1700000001);

  testsupport::CaptureStdout();
  // Every key refused and an endpoint that cannot be reached give two different error codes, so
  // the caller can tell a wrong key from a wrong address.
  EXPECT_EQ(MakeProvider({"bad-only"}).ListModels(mp::Context::Background()).err.Text(),
            "error code:provider_api_key_invalid,msg:");
  Provider nowhere(mp::config::ProviderConfig("http://127.0.0.1:9/v1", {"sk"}), nullptr);
  EXPECT_EQ(nowhere.ListModels(mp::Context::Background()).err.Text(), "error code:provider_api_url_invalid,msg:");
  // Covers the output of both failing calls above.
  const std::string log = testsupport::CapturedStdout();
  EXPECT_EQ(log.find("bad-only"), std::string::npos) << "no key in the log";
}

TEST_F(OpenAIProvider, TrafficGoesThroughTheOwnProxyOnly) {
  // The fake answers absolute-form requests too, so it can stand in for a proxy.
  mp::providers::HttpSettings via;
  via.proxy = fake->Url();
  // Names under ".invalid" never resolve, so an answer can come only if the request went to the
  // proxy.
  Provider proxied(mp::config::ProviderConfig("http://model.invalid/v1", {"sk-p"}), mp::providers::MakeHttpClient(via));
  mp::Result<mp::ChatResponse> r = proxied.InvokeCompletion(mp::Context::Background(), Ask("gpt-5-mini", "via proxy"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->Content, "AI: via proxy");

  // The usual proxy variables are not consulted.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // Built while both variables point to a port where no proxy is expected. If they were used, the
  // call below would fail.
  Provider direct(mp::config::ProviderConfig(fake->Url() + "/v1", {"sk-d"}), mp::providers::MakeHttpClient({}));
  r = direct.InvokeCompletion(mp::Context::Background(), Ask("gpt-5-mini", "direct"));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // The variables are cleared before this check, because a failing ASSERT leaves the test at once
  // and later tests would inherit them.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->Content, "AI: direct");
}

TEST(ModelProxySetting, OnlyAParsableAddressAndNoCredentialsInTheLog) {
  testsupport::TempDir dir("proxy");
  ASSERT_TRUE(logger::Init((dir.path() / "log").string()));
  struct Case {
    const char* value;
    // No value means that no proxy is used, be it because the setting is empty or because it
    // cannot be parsed, like the address below whose "[" is never closed.
    std::optional<std::string> proxy;
  } cases[] = {
      {"", std::nullopt},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:s3cret@[::1:3128", std::nullopt},
  };
  for (const Case& c : cases) {
    ::setenv("QUOREL_CLOUD_MODEL_PROXY", c.value, 1);
    // The environment is read by this call, so it has to follow each change of the variable.
    mp::providers::ReadProxySetting();
    EXPECT_EQ(mp::providers::GetRemoteProxy(), c.proxy) << c.value;
  }
  ::unsetenv("QUOREL_CLOUD_MODEL_PROXY");
  // Read once more after the variable is gone, so that no proxy from this test stays set for later
  // ones.
  mp::providers::ReadProxySetting();
  logger::Init("/dev/null");
  const std::string log = testsupport::TempDir::Read(dir.path() / "log");
  // The rejected address is still logged to help find the mistake, with user and password replaced
  // by ***.
  EXPECT_NE(log.find("cloud model get remote proxy failed url:http://***@[::1:3128"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(OpenAISdk, RetryDelays) {
  auto with = [](std::vector<std::pair<std::string, std::string>> headers) {
    mp::providers::HttpResponse r;
    r.status = 429;
    r.headers = std::move(headers);
    return r;
  };
  using std::chrono::milliseconds;
  // The arguments are the response, the number of retries so far and a random fraction. A delay
  // named by the server is used exactly, so the fraction of 0.9 changes nothing.
  EXPECT_EQ(mp::openai::RetryDelay(with({{"retry-after-ms", "250"}}), 0, 0.9), milliseconds(250));
  EXPECT_EQ(mp::openai::RetryDelay(with({{"retry-after", "2"}}), 0, 0.9), milliseconds(2000));
  // If both headers are present, the one in milliseconds wins.
  EXPECT_EQ(mp::openai::RetryDelay(with({{"retry-after-ms", "250"}, {"retry-after", "2"}}), 0, 0), milliseconds(250));
  // Sixty seconds or more, zero or nonsense: the backoff instead.
  EXPECT_EQ(mp::openai::RetryDelay(with({{"retry-after", "60"}}), 0, 0), milliseconds(500));
  EXPECT_EQ(mp::openai::RetryDelay(with({{"retry-after", "soon"}}), 1, 0), milliseconds(1000));
  // The backoff starts at 500 ms and doubles: retry 1 gives 1000 ms. The fraction takes off up to
  // a quarter, so a value just below 1 leaves 750 ms.
  EXPECT_EQ(mp::openai::RetryDelay(with({}), 1, 0.999999), milliseconds(750));
  // Doubling ten times would give 512000 ms; the backoff is capped at 8000 ms.
  EXPECT_EQ(mp::openai::RetryDelay(with({}), 10, 0), milliseconds(8000));

  mp::providers::HttpResponse dropped;
  // No status was received, only a transport error, and that counts as worth another try.
  dropped.error = "Couldn't connect to server";
  EXPECT_TRUE(mp::openai::ShouldRetry(dropped));
  for (long status : {408L, 409L, 429L, 500L, 503L}) {
    mp::providers::HttpResponse r = with({});
    r.status = status;
    EXPECT_TRUE(mp::openai::ShouldRetry(r)) << status;
    // The server's explicit "false" overrules a status that would otherwise be retried.
    r.headers = {{"x-should-retry", "false"}};
    EXPECT_FALSE(mp::openai::ShouldRetry(r)) << status;
  }
  mp::providers::HttpResponse r400;
  r400.status = 400;
  EXPECT_FALSE(mp::openai::ShouldRetry(r400));
}

// The route is appended with exactly one "/", whether or not the root ends in one, and the root's
// own path is kept, however deep it is.
TEST(OpenAISdk, ApiUrls) {
  EXPECT_EQ(mp::openai::ApiUrl("https://api.openai.com/v1", "responses"), "https://api.openai.com/v1/responses");
  EXPECT_EQ(mp::openai::ApiUrl("https://api.openai.com/v1/", "responses"), "https://api.openai.com/v1/responses");
  EXPECT_EQ(mp::openai::ApiUrl("http://127.0.0.1:8000", "models"), "http://127.0.0.1:8000/models");
  EXPECT_EQ(mp::openai::ApiUrl("https://gw.example/openai/v1/", "models"), "https://gw.example/openai/v1/models");
}

}  // namespace
