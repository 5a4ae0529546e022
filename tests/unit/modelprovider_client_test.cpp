// The provider contract's client, the configuration, the key blacklist and
// the construction of clients.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "library/modelprovider/bootstrap/build.h"
#include "library/modelprovider/client.h"
#include "library/modelprovider/config/local_repo.h"
#include "library/modelprovider/errorswrap/errorswrap.h"
#include "library/modelprovider/providers/openai/blackkeys.h"

namespace {

namespace mp = modelprovider;

// Records what reaches it and answers with a prepared response.
class RecordingProvider : public mp::Provider {
 public:
  mp::Capability Capabilities() const override { return {"fakevendor", false, 10}; }
  std::string GetDefaultModel() const override { return "fake-default"; }
  mp::Result<mp::ChatResponse> InvokeCompletion(const mp::Context&, const mp::ChatRequest& r) override {
    ++calls;
    seen = r;
    return answer;
  }
  mp::Result<std::vector<mp::ModelInfo>> ListModels(const mp::Context&) override { return mp::Error::New("no"); }
  mp::Error StreamCompletion(const mp::Context&, const mp::ChatRequest&, mp::StreamChatCallback) override {
    ++streams;
    return {};
  }

  int calls = 0;
  // Counted apart from calls, so that a test can tell which of the two ways a request took.
  int streams = 0;
  // The last request as it arrived, after the client has filled in what was missing.
  mp::ChatRequest seen;
  // Starts as a response with blank fields, which leaves them for the client to complete. Tests
  // replace it with a filled response, an error, or a Result holding neither.
  mp::Result<mp::ChatResponse> answer = mp::ChatResponse{};
};

// The smallest request that gets past the client's check for empty messages. Model stays empty, so
// the client's default applies.
mp::ChatRequest OneMessage() {
  mp::ChatRequest r;
  r.Messages = {mp::TextMessage(mp::RoleUser, "hi")};
  return r;
}

TEST(ModelClient, EmptyRequestNeverReachesTheProvider) {
  auto p = std::make_shared<RecordingProvider>();
  mp::Client c(p, "gpt-5-mini");
  EXPECT_EQ(c.Chat(mp::Context::Background(), mp::ChatRequest{}).err.Text(), "empty messages");
  std::string async_error;
  // The callback has to run before ChatAsync returns: async_error is a local captured by reference
  // and is read on the next line without any waiting.
  c.ChatAsync(mp::Context::Background(), mp::ChatRequest{}, [&](mp::Result<mp::ChatResponse> r) { async_error = r.err.Text(); });
  EXPECT_EQ(async_error, "empty messages");
  EXPECT_EQ(p->calls, 0);
}

TEST(ModelClient, CompletesTheResponse) {
  auto p = std::make_shared<RecordingProvider>();
  mp::Client c(p, "gpt-5-mini");
  mp::ChatRequest r = OneMessage();
  r.IsStream = true;
  // Taken before the call, as the lower bound for the creation time that the client fills in.
  const auto before = std::chrono::system_clock::now();
  mp::Result<mp::ChatResponse> got = c.Chat(mp::Context::Background(), r);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(p->seen.Model, "gpt-5-mini") << "the default model fills an empty one";
  EXPECT_TRUE(p->seen.IsStream) << "passed along";
  EXPECT_EQ(p->streams, 0) << "Chat never streams";
  EXPECT_EQ(got.value->Model, "gpt-5-mini");
  EXPECT_EQ(got.value->Meta.Vendor, "fakevendor");
  EXPECT_GE(got.value->Meta.CreatedAt, before);

  // What the provider did set stays.
  mp::ChatResponse set;
  set.Model = "served-by";
  set.Meta.Vendor = "other";
  // Five seconds after the epoch cannot be mistaken for the current time, so a value overwritten
  // by the client would show.
  set.Meta.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  p->answer = set;
  r.Model = "asked-for";
  got = c.Chat(mp::Context::Background(), r);
  // A model named in the request wins over the client's default.
  EXPECT_EQ(p->seen.Model, "asked-for");
  EXPECT_EQ(got.value->Model, "served-by");
  EXPECT_EQ(got.value->Meta.Vendor, "other");
  EXPECT_EQ(got.value->Meta.CreatedAt, set.Meta.CreatedAt);
}

TEST(ModelClient, ProviderErrorsAndEmptyResultsPassUnchanged) {
  auto p = std::make_shared<RecordingProvider>();
  mp::Client c(p, "m");
  const mp::Error cause = mp::Error::New("vendor down");
  p->answer = cause;
  mp::Result<mp::ChatResponse> got = c.Chat(mp::Context::Background(), OneMessage());
  // Compares with the very error the provider returned, so the client may not wrap it.
  EXPECT_EQ(got.err, cause);
  EXPECT_FALSE(got.value);
  // A default Result has neither error nor value. The client must not touch the missing value when
  // it completes responses.
  p->answer = mp::Result<mp::ChatResponse>();
  got = c.Chat(mp::Context::Background(), OneMessage());
  EXPECT_FALSE(got.err);
  EXPECT_FALSE(got.value);
}

TEST(ModelErrors, TextsAndIdentity) {
  EXPECT_EQ(mp::errorswrap::New(mp::errorswrap::ProviderApiUrlInvalid).Text(), "error code:provider_api_url_invalid,msg:");
  const mp::Error root = mp::Error::New("root");
  // Each Wrap puts the text of its cause in place of {} and keeps the cause itself, so Is() can
  // follow two levels down to root.
  const mp::Error twice = mp::Error::Wrap("outer: {}", mp::Error::Wrap("inner: {}", root));
  EXPECT_EQ(twice.Text(), "outer: inner: root");
  EXPECT_TRUE(twice.Is(root));
  EXPECT_FALSE(twice.Is(mp::Error::New("root"))) << "identity, not text";
}

TEST(ModelRecords, JsonNamesAndOmitRules) {
  mp::ChatRequest r = OneMessage();
  r.Model = "m";
  // Fields that were not set are left out altogether instead of being written as null or zero.
  EXPECT_EQ(mp::ToJson(r), R"({"model":"m","messages":[{"role":"user","parts":[{"type":"text","text":"hi"}]}]})");
  r.Temperature = 0.5;
  r.MaxTokens = 0;  // set, though zero
  r.IsStream = true;
  // The value is JSON text and is inserted as such: "7" comes out as the number 7, not as a
  // string.
  r.VendorExtras["seed"] = "7";
  // A message without parts loses its "parts" member; no empty list is written.
  r.Messages.push_back(mp::Message{mp::RoleSystem, {}});
  EXPECT_EQ(mp::ToJson(r),
            R"({"model":"m","messages":[{"role":"user","parts":[{"type":"text","text":"hi"}]},{"role":"system"}],)"
            R"("temperature":0.5,"max_tokens":0,"vendor_extras":{"seed":7},"is_stream":true})");
  mp::ModelInfo m;
  m.RealID = "x";
  // Here vendor is written though it is empty, while other unset fields are left out.
  EXPECT_EQ(mp::ToJson(m), R"({"real_id":"x","vendor":""})");
}

TEST(ProviderConfig, CopiesShareTheBlackSetButNotReplacedKeyLists) {
  mp::config::ProviderConfig a("https://x/v1/", {"k1", "k2"});
  mp::config::ProviderConfig b = a;
  // Black-listing through the copy must show in the original, so that a key found to be wrong is
  // known to every copy of the configuration.
  b.AddBlackKey("k1");
  EXPECT_TRUE(a.ApikeyIsBlack("k1"));
  EXPECT_EQ(a.GetApiKeys(), (std::vector<std::string>{"k1", "k2"})) << "black-listed keys are still listed";
  // Replacing the list affects this copy alone, whereas the black set stays common to both.
  b.SetApiKeys({"k3"});
  EXPECT_EQ(b.GetApiKeys(), (std::vector<std::string>{"k3"}));
  EXPECT_EQ(a.GetApiKeys(), (std::vector<std::string>{"k1", "k2"}));
}

class FailingRepo : public mp::config::Repo {
 public:
  mp::Result<mp::config::ConfigMap> GetAllConfig() override { return cause; }
  // Kept as a member so the test can check that the manager's wrapped error still leads back to
  // this one.
  mp::Error cause = mp::Error::New("db gone");
};

TEST(ConfigManager, LoadFailuresLeaveItUnchanged) {
  mp::config::Manager none(nullptr);
  EXPECT_EQ(none.LoadConfigs(mp::Context::Background()).Text(), "load from database failed: repo is nil");

  auto repo = std::make_shared<FailingRepo>();
  mp::config::Manager m(repo);
  mp::Error e = m.LoadConfigs(mp::Context::Background());
  EXPECT_EQ(e.Text(), "get all config from database failed err:db gone");
  EXPECT_TRUE(e.Is(repo->cause));
  // After the failed load a look-up reports "not found" through the second member of the pair.
  EXPECT_FALSE(m.GetConfigByProviderName("openai").second);

  mp::config::ConfigMap map{{"openai", mp::config::ProviderConfig("u", {"k"})}};
  mp::config::Manager loaded(std::make_shared<mp::config::LocalRepo>(map));
  EXPECT_FALSE(loaded.LoadConfigs(mp::Context::Background()));
  auto [conf, found] = loaded.GetConfigByProviderName("openai");
  ASSERT_TRUE(found);
  EXPECT_EQ(conf.GetBaseUrl(), "u");
  // conf is a copy of the manager's entry, yet the mark made on it must be seen by the next
  // look-up.
  conf.AddBlackKey("k");
  EXPECT_TRUE(loaded.GetConfigByProviderName("openai").first.ApikeyIsBlack("k")) << "copies share the black set";
}

TEST(Blackkeys, ForgetsEverythingAtItsLimit) {
  mp::openai::BlackkeyMgr m;
  // Adds 5000 different keys, k0 to k4999. That just fills the set: the first and the last key are
  // both still present.
  for (int i = 0; i < 5000; ++i) m.AddBlackKey(std::string("k").append(std::to_string(i)));
  EXPECT_TRUE(m.IsBlack("k4999"));
  EXPECT_TRUE(m.IsBlack("k0"));
  m.AddBlackKey("k0");  // already there, but the set is full: forgotten first
  EXPECT_TRUE(m.IsBlack("k0"));
  EXPECT_FALSE(m.IsBlack("k4999"));
}

TEST(AIManager, NewClientFailures) {
  mp::config::ConfigMap map{{"openai", mp::config::ProviderConfig("http://127.0.0.1:9/v1", {"k"})},
                            {"nofactory", mp::config::ProviderConfig()}};
  auto cfg = std::make_shared<mp::config::Manager>(std::make_shared<mp::config::LocalRepo>(map));
  mp::Result<std::shared_ptr<mp::bootstrap::AIManager>> ai = mp::bootstrap::Init(mp::Context::Background(), cfg);
  ASSERT_FALSE(ai.err);
  // The first star opens the Result's optional value, the second the shared_ptr in it.
  const mp::bootstrap::AIManager& m = **ai.value;

  EXPECT_EQ(m.NewClient("").err.Text(), "invalid provider name: ");
  // "nofactory" has a configuration and so gets as far as the provider's creation. "absent" has
  // none and fails one step earlier, hence the different texts.
  EXPECT_EQ(m.NewClient("nofactory").err.Text(), "create provider failed: provider not supported: nofactory");
  EXPECT_EQ(m.NewClient("absent").err.Text(), "resolve provider config failed: config not found for provider: absent");

  mp::Result<mp::Client> c = m.NewClient("openai", {mp::bootstrap::WithDefaultModel("gpt-5-mini")});
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value->DefaultModel(), "gpt-5-mini");
  EXPECT_EQ(m.NewClient("openai").value->DefaultModel(), "gpt-5-mini") << "the provider's own default";

  // A ready provider is used as is, whatever the name.
  auto ready = std::make_shared<RecordingProvider>();
  // An empty name is refused above, but here the option supplies the provider and the name no
  // longer matters. The default model then comes from the provider itself.
  mp::Result<mp::Client> direct = m.NewClient("", {[ready](mp::bootstrap::Options& o) { o.Provider = ready; }});
  ASSERT_FALSE(direct.err);
  EXPECT_EQ(direct.value->DefaultModel(), "fake-default");
}

TEST(ProviderConfig, RetryPullRunsUntilDone) {
  testsupport::CaptureStdout();
  mp::config::ProviderConfig none;
  std::atomic<int> never{0};
  // With an interval of zero the pull must not run at all; never is checked at the end.
  none.SetRetryPullConfig([&](mp::config::ProviderConfig&) { return ++never, true; }, std::chrono::nanoseconds(0));

  // Static, so that it outlives the test body: the pull task works on the configuration in the
  // background.
  static mp::config::ProviderConfig conf("u", {"old"});
  std::atomic<int> pulls{0};
  conf.SetRetryPullConfig(
      [&](mp::config::ProviderConfig& c) {
        // Pull 1 throws, pull 2 stores "new2" and returns false, pull 3 stores "new3" and returns
        // true, which ends the task. The final key list therefore shows which pull was last.
        const int n = ++pulls;
        if (n == 1) throw std::runtime_error("first pull breaks");
        c.SetApiKeys({"new" + std::to_string(n)});
        return n == 3;
      },
      std::chrono::milliseconds(20));
  // Waits at most 200 * 10 ms = 2 s for the third pull.
  for (int i = 0; i < 200 && pulls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Five more intervals of 20 ms, long enough for an unwanted fourth pull to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testsupport::CapturedStdout();
  EXPECT_EQ(pulls, 3) << "a throwing pull counts as false; true ends the task";
  EXPECT_EQ(never, 0);
  EXPECT_EQ(conf.GetApiKeys(), (std::vector<std::string>{"new3"}));
}

}  // namespace
