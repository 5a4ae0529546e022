/*
 * Gets an AI answer to a visitor's message and hands it to a callback. AIChat wraps the callback
 * in Once, then askModel checks for a key, loads recent messages, builds the prompt and starts an
 * asynchronous chat. Failures arrive as a result with ok false, and may reach the callback before
 * AIChat returns.
 */
#include "controller/ai.h"

#include <atomic>
#include <exception>
#include <memory>

#include "controller/ai_texts.h"
#include "library/logger/logger.h"
#include "library/modelprovider/bootstrap/build.h"
#include "models/configs.h"
#include "models/messages.h"

namespace controller {
namespace {

constexpr int kWindow = 6;
constexpr const char* kModel = "gpt-5-mini";

// Runs `done` the first time only, whichever way AIChat ends.
class Once {
 public:
  explicit Once(AIDone done) : done_(std::move(done)) {}
  void operator()(AIResult r) {
    // exchange tests and sets in one step, so of two threads that finish together only one runs
    // done_.
    if (!called_.exchange(true)) done_(std::move(r));
  }

 private:
  AIDone done_;
  std::atomic<bool> called_{false};
};

AIResult failed(std::string error) { return AIResult{.ok = false, .answer = {}, .error = std::move(error)}; }

// A provider entry may exist with an empty key list, so finding it is not enough.
bool hasApiKey(const modelprovider::bootstrap::AIManager& manager) {
  auto [conf, found] = manager.CfgMgr->GetConfigByProviderName(modelprovider::consts::ProviderOpenAI);
  return found && !conf.GetApiKeys().empty();
}

void askModel(const std::string& kefu_name, const std::string& visitor_id, const std::string& content,
              const std::shared_ptr<Once>& done) {
  std::shared_ptr<modelprovider::bootstrap::AIManager> manager = modelprovider::bootstrap::CurrentAIManager();
  if (!manager || !hasApiKey(*manager)) return (*done)(failed("AI answers are off: no API key is configured"));

  std::string db_error;
  std::vector<models::Message> window = models::FindLatestMessageByVisitorId(visitor_id, kWindow, &db_error);
  // Only an error text ends the request; an empty window goes on, as for a visitor's first
  // message.
  if (!db_error.empty()) {
    logger::Errorf("find latest message err: {}", db_error);
    return (*done)(failed(db_error));
  }

  modelprovider::Result<modelprovider::Client> client =
      manager->NewClient(modelprovider::consts::ProviderOpenAI, {modelprovider::bootstrap::WithDefaultModel(kModel)});
  if (client.err) {
    logger::Errorf("init gpt cli fail err:{}", client.err.Text());
    return (*done)(failed(client.err.Text()));
  }

  modelprovider::ChatRequest request;
  request.Messages = MakeAIMsg(kefu_name, window, content);
  // The lambda holds its own share of done, since the reply can come after AIChat has returned.
  client.value->ChatAsync(modelprovider::Context::Background(), std::move(request),
                          [done](modelprovider::Result<modelprovider::ChatResponse> r) {
                            if (r.err) {
                              logger::Errorf("chat message err: {}", r.err.Text());
                              return (*done)(failed(r.err.Text()));
                            }
                            // Neither error nor value counts as success with an empty answer, so
                            // the callback must be ready for empty text.
                            if (!r.value) return (*done)(AIResult{.ok = true, .answer = {}, .error = {}});
                            logger::Infof("open ai result:{}", modelprovider::ToJson(*r.value));
                            (*done)(AIResult{.ok = true, .answer = r.value->Content, .error = {}});
                          });
}

}  // namespace

bool AIAnswersOn() {
  auto manager = modelprovider::bootstrap::CurrentAIManager();
  return manager && hasApiKey(*manager);
}

void AIChat(const std::string& kefu_name, const std::string& visitor_id, const std::string& content, AIDone done) {
  auto once = std::make_shared<Once>(std::move(done));
  // Turns a throw from askModel into a failed result. If the callback has already run, even if it
  // was the one that threw, Once drops this second result.
  try {
    askModel(kefu_name, visitor_id, content, once);
  } catch (const std::exception& e) {
    (*once)(failed(std::string("AI answer failed: ") + e.what()));
  }
}

// Builds one system message, or two when there is knowledge to add. If a key occurs in several
// rows the last one wins, and an empty prompt gives way to the default.
std::vector<modelprovider::Message> GetSystemPrompt(const std::string& kefu_name) {
  std::string prompt;
  std::string knowledge;
  for (const models::Config& row : models::FindConfigsByUserId(kefu_name)) {
    if (row.conf_key == "AIPrompt") prompt = row.conf_value;
    if (row.conf_key == "FrequentlyAskedQuestions") knowledge = row.conf_value;
  }
  if (prompt.empty()) prompt = kDefaultAIPrompt;
  std::vector<modelprovider::Message> out{modelprovider::TextMessage(modelprovider::RoleSystem, prompt)};
  if (!knowledge.empty()) {
    // Keeps the wrapper up to its last "%s" and appends the knowledge there, so a percent sign in
    // the knowledge is not read as a format.
    std::string wrapped(kKnowledgeWrapper.substr(0, kKnowledgeWrapper.rfind("%s")));
    wrapped += knowledge;
    out.push_back(modelprovider::TextMessage(modelprovider::RoleSystem, std::move(wrapped)));
  }
  return out;
}

std::vector<modelprovider::Message> MakeAIMsg(const std::string& kefu_name, const std::vector<models::Message>& window,
                                              const std::string& content) {
  std::vector<modelprovider::Message> out = GetSystemPrompt(kefu_name);
  for (const models::Message& m : window) {
    // The window may already hold the question being asked, so a visitor message with the same
    // text is skipped, an older repeat included. Types other than visitor and kefu are left out.
    if (m.mes_type == "visitor" && m.content != content) {
      out.push_back(modelprovider::TextMessage(modelprovider::RoleUser, m.content));
    } else if (m.mes_type == "kefu") {
      out.push_back(modelprovider::TextMessage(modelprovider::RoleAssistant, m.content));
    }
  }
  // Added once and last, so the model sees it as the message to answer.
  out.push_back(modelprovider::TextMessage(modelprovider::RoleUser, content));
  return out;
}

}  // namespace controller
