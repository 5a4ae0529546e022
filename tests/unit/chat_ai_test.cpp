// The AI answer's composition: the fixed texts, the system messages from the
// agent's settings, the window of stored messages, and AIChat against the
// fake Responses endpoint.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/ai.h"
#include "chat/ai_texts.h"
#include "library/modelprovider/bootstrap/build.h"
#include "library/modelprovider/config/local_repo.h"
#include "models/configs.h"
#include "models/messages.h"
#include "models_testdb.h"
#include "support/fake_responses.h"
#include "support/test_app.h"

namespace {

namespace mp = modelprovider;
using nlohmann::json;

// Returns the digest as 64 lower-case hex digits: EVP_Digest sets len to 32 for SHA-256, and each
// byte is padded to two digits so that small values keep their leading zero.
std::string Sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Size and digest together pin each text: a changed space or line end is enough to fail, so a
// deliberate new wording has to bring its new size and digest here.
TEST(AITexts, AreKeptByteForByte) {
  EXPECT_EQ(chat::kDefaultAIPrompt.size(), 1493u);
  EXPECT_EQ(Sha256(chat::kDefaultAIPrompt), "038e8f9e74a4ee27546d34a860c82cae04f195e3b2832b6f272482c0d4f26446");
  EXPECT_EQ(chat::kKnowledgeWrapper.size(), 860u);
  EXPECT_EQ(Sha256(chat::kKnowledgeWrapper), "b426efda9d99a54551cd5c3cdae573c4a5c193468428390b0b8e3e01dbf05372");
}

// Flattens each message to "role:text" so that a whole conversation compares as one list. It shows
// the first part alone, and a message without parts becomes "role:" instead of reading past an
// empty vector.
std::vector<std::string> Texts(const std::vector<mp::Message>& list) {
  std::vector<std::string> out;
  for (const mp::Message& m : list) out.push_back(m.Role + ":" + (m.Parts.empty() ? "" : m.Parts[0].Text));
  return out;
}

class AIComposition : public models_test::DbTest {
 protected:
  // The key fills both conf_name and conf_key. The ASSERT leaves just this helper on a failed
  // insert, so the calling test goes on and fails at its own checks.
  void Setting(const char* owner, const char* key, const std::string& value) {
    ASSERT_TRUE(db->Run("INSERT INTO config (conf_name, conf_key, conf_value, user_id) VALUES (?, ?, ?, ?)",
                        {key, key, value, owner})
                    .ok());
  }
};

TEST_F(AIComposition, SystemMessagesFromTheSettings) {
  const std::string prompt = "system:" + std::string(chat::kDefaultAIPrompt);
  // No settings at all: the default prompt alone.
  EXPECT_EQ(Texts(chat::GetSystemPrompt(store, "kefu1")), std::vector<std::string>{prompt});

  // An empty prompt row and an empty knowledge row change nothing.
  Setting("kefu1", "AIPrompt", "");
  Setting("kefu1", "FrequentlyAskedQuestions", "");
  EXPECT_EQ(Texts(chat::GetSystemPrompt(store, "kefu1")), std::vector<std::string>{prompt});

  // The "admin" rows are the fallback of every agent.
  Setting("admin", "AIPrompt", "Admin prompt");
  Setting("admin", "FrequentlyAskedQuestions", "Opening hours: 9-17, 100% sure");
  // kefu2 has no rows of its own, so both texts come from the admin rows. The knowledge becomes a
  // second system message after the prompt; without knowledge there is one message, as in the
  // checks above.
  std::vector<mp::Message> got = chat::GetSystemPrompt(store, "kefu2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Parts[0].Text, "Admin prompt");
  const std::string& knowledge = got[1].Parts[0].Text;
  EXPECT_EQ(got[1].Role, "system");
  EXPECT_TRUE(knowledge.starts_with("\nThe following content is the official customer support knowledge base.\n"));
  EXPECT_TRUE(knowledge.ends_with("Customer Support Knowledge:\nOpening hours: 9-17, 100% sure")) << knowledge;
  // The wrapper's two-character placeholder gives way to the 30 characters of the knowledge text:
  // 860 - 2 + 30 = 888. The percent sign in that text must come through literally, not be read as
  // formatting.
  EXPECT_EQ(knowledge.size(), chat::kKnowledgeWrapper.size() - 2 + 30);
}

models::Message Stored(const char* type, const std::string& content) {
  models::Message m;
  m.mes_type = type;
  m.content = content;
  return m;
}

TEST_F(AIComposition, TheWindowOldestFirst) {
  Setting("kefu1", "AIPrompt", "P");
  // Newest first, as the history query returns it.
  std::vector<models::Message> window{Stored("visitor", "price?"),    Stored("kefu", "It is 5 euro."),
                                      Stored("visitor", "price?"),    Stored("system", "internal note"),
                                      Stored("kefu", "Hello there"),  Stored("visitor", "hi")};
  // Read from its end, the window gives "hi", "Hello there", the internal note, "price?", the 5
  // euro answer and "price?". The note is skipped for its type, both rows equal to the new
  // question are dropped, and the question is then added once at the end.
  EXPECT_EQ(Texts(chat::MakeAIMsg(store, "kefu1", window, "price?")),
            (std::vector<std::string>{"system:P", "user:hi", "assistant:Hello there", "assistant:It is 5 euro.",
                                      "user:price?"}))
      << "the conversation in the order it was held; repeated questions and other types never reach the model, "
         "earlier answers do";

  // A first message: the model gets the system message and the message.
  EXPECT_EQ(Texts(chat::MakeAIMsg(store, "kefu1", {Stored("visitor", "hi")}, "hi")),
            (std::vector<std::string>{"system:P", "user:hi"}));
}

TEST_F(AIComposition, AttachmentsInWordsAndNoUploadPath) {
  Setting("kefu1", "AIPrompt", "P");
  const std::string picture = "/static/upload/2025March/0123456789abcdef0123456789abcdef.png";
  const std::string pdf = "/static/upload/2025March/0123456789abcdef0123456789abcdef.pdf";
  const std::string link = "[link to an uploaded file]";
  struct Case {
    const char* type;
    std::string content;
    std::string seen;
  };
  // A content that is wholly one upload marker turns into a sentence worded for its sender. The
  // file name starts after the first "|" and runs to the closing bracket at the very end, so
  // "a]b|c.pdf" survives whole; an empty name counts as none. In other content, the whole run of
  // non-blank characters around an upload path becomes the link text, while tabs and double spaces
  // beside it stay. A picture on another host without such a path is left as it is.
  const Case cases[] = {
      {"visitor", "img[" + picture + "]", "user:[The visitor sent a picture. You cannot see it.]"},
      {"kefu", "img[" + picture + "]", "assistant:[The agent sent a picture.]"},
      {"visitor", "file[" + pdf + "|price list.pdf]",
       "user:[The visitor sent a file named \"price list.pdf\". You cannot open it.]"},
      {"kefu", "file[" + pdf + "|a]b|c.pdf]", "assistant:[The agent sent a file named \"a]b|c.pdf\".]"},
      {"visitor", "file[" + pdf + "]", "user:[The visitor sent a file. You cannot open it.]"},
      {"kefu", "file[" + pdf + "|]", "assistant:[The agent sent a file.]"},
      {"visitor", "file[" + pdf + "|" + pdf + "]",
       "user:[The visitor sent a file named \"" + link + "\". You cannot open it.]"},
      // Anywhere else an upload's address stands as a link.
      {"kefu", "The manual:\thttps://shop.example" + pdf + "  (page 2)",
       "assistant:The manual:\t" + link + "  (page 2)"},
      {"visitor", "img[" + picture + "] is it broken?", "user:" + link + " is it broken?"},
      {"visitor", "img[https://elsewhere.example" + picture + "]", "user:" + link},
      {"visitor", "img[" + picture + "|x]", "user:" + link},
      {"visitor", "see static/upload/x.png", "user:see " + link},
      {"visitor", "img[https://elsewhere.example/cat.png]", "user:img[https://elsewhere.example/cat.png]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The new message differs from every stored content, so nothing is dropped and the list is
    // system prompt, stored message, new message; index 1 is the one under test.
    std::vector<std::string> got = Texts(chat::MakeAIMsg(store, "kefu1", {Stored(c.type, c.content)}, "and now?"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], c.seen);
  }

  // The visitor's new message is told in words too; its stored copy still drops out.
  const std::string sent = "file[" + pdf + "|order.pdf]";
  // The window is newest first, so the sent file stands before the agent's picture. If its stored
  // copy stayed, the model would read about order.pdf twice.
  EXPECT_EQ(
      Texts(chat::MakeAIMsg(store, "kefu1", {Stored("visitor", sent), Stored("kefu", "img[" + picture + "]")}, sent)),
      (std::vector<std::string>{"system:P", "assistant:[The agent sent a picture.]",
                                "user:[The visitor sent a file named \"order.pdf\". You cannot open it.]"}));
}

// An application whose AI manager points at the fake endpoint.
class AIChatTest : public models_test::DbTest {
 protected:
  // One fake endpoint serves the whole suite, so requests and modes would carry over from test to
  // test without the Reset in SetUp.
  static void SetUpTestSuite() { fake = new testsupport::FakeResponses(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    models_test::DbTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it uses the fixture further.
    if (IsSkipped()) return;
    fake->Reset();
    UseKeys({"sk-unit-key-1"});
  }
  // Builds a new manager for the openai provider and puts it in place of the application's current
  // one. An empty list gives a provider without a key. The base address ends in "/v1/", and the
  // requests then arrive at "/v1/responses".
  void UseKeys(std::vector<std::string> keys) {
    mp::config::ConfigMap map{{"openai", mp::config::ProviderConfig(fake->Url() + "/v1/", std::move(keys))}};
    auto cfg = std::make_shared<mp::config::Manager>(std::make_shared<mp::config::LocalRepo>(map));
    parts.app.ai = *mp::bootstrap::Init(mp::Context::Background(), cfg).value;
  }

  // Runs AIChat and waits for its one answer; counts the calls of `done`.
  chat::AIResult Ask(const std::string& visitor, const std::string& content, int* calls) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<chat::AIResult> result;
    chat::AIChat(parts.app, "kefu1", visitor, content, [&](chat::AIResult r) {
      // The callback may run on another thread, so the mutex guards both the counter and the
      // result that the waiting test reads.
      std::lock_guard lock(mu);
      ++*calls;
      result = std::move(r);
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
    // The lock is given up before the pause; a second callback would otherwise block on it and
    // could not raise the counter in time to be noticed.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second, wrong call
    std::lock_guard again(mu);
    // After a timeout there is no result, and a default one is returned so that the test reports
    // failures instead of reading an empty optional.
    return result.value_or(chat::AIResult{});
  }

  static testsupport::FakeResponses* fake;
  testsupport::TestApp parts{store};
};
testsupport::FakeResponses* AIChatTest::fake = nullptr;

TEST_F(AIChatTest, AnswersFromTheModelWithTheComposedConversation) {
  models::CreateMessage(store, "kefu1", "v1", "first question", "visitor");
  models::CreateMessage(store, "kefu1", "v1", "first answer", "kefu");
  models::CreateMessage(store, "kefu1", "v1", "second question", "visitor");
  int calls = 0;
  // The question is already the newest stored row when AIChat runs, as it is in the window tests.
  // The four roles checked below show that it reaches the model once, as the last entry, and not a
  // second time from the history.
  chat::AIResult r = Ask("v1", "second question", &calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answer, "AI: second question");

  json requests = fake->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/responses");
  const json& body = requests[0]["body"];
  EXPECT_EQ(body["model"], "gpt-5-mini");
  std::vector<std::string> roles;
  for (const json& item : body["input"]) roles.push_back(item["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(body["input"][0]["content"], std::string(chat::kDefaultAIPrompt));
  EXPECT_EQ(body["input"][1]["content"], "first question");
  EXPECT_EQ(body["input"][2]["content"], "first answer");
  EXPECT_EQ(body["input"][3]["content"], "second question");
}

TEST_F(AIChatTest, FailuresAndEmptyAnswersComeBackOnce) {
  models::CreateMessage(store, "kefu1", "v2", "q", "visitor");
  int calls = 0;
  fake->SetMode({{"fail", true}});
  chat::AIResult failed = Ask("v2", "q", &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("503"), std::string::npos) << failed.error;
  // The error text may name the HTTP status but must not carry the API key that the request was
  // made with.
  EXPECT_EQ(failed.error.find("sk-unit-key-1"), std::string::npos);

  // A new manager and a reset endpoint keep whatever the failed call left behind from affecting
  // the second half. The counter starts again too, since Ask adds to it and does not set it.
  UseKeys({"sk-unit-key-1"});
  fake->Reset();
  fake->SetMode({{"reply_text", ""}});
  calls = 0;
  chat::AIResult empty = Ask("v2", "q", &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(empty.ok) << "an empty answer is an answer";
  EXPECT_EQ(empty.answer, "");
}

TEST_F(AIChatTest, WithoutAKeyNoModelIsAsked) {
  UseKeys({});
  int calls = 0;
  chat::AIResult r = Ask("v3", "hello", &calls);
  // The refusal also arrives through the callback, exactly once, so a caller waiting for an answer
  // is not left hanging when no request is made.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "AI answers are off: no API key is configured");
  EXPECT_TRUE(fake->Requests().empty());
}

}  // namespace
