/*
 * Turns the stored conversation into a model request and reports the outcome through one callback.
 * AIChat wraps that callback in a shared Once, and askModel checks the key, loads the history,
 * builds the client and starts the call. A failure found on the way and the model's own reply both
 * end in that same Once. MakeAIMsg builds the request from GetSystemPrompt's messages and the
 * history, passing each conversation text through forModel, which takes upload paths out.
 */
#include "metrics/metrics.h"
#include "chat/ai.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>

#include "chat/ai_texts.h"
#include "library/logger/logger.h"
#include "library/modelprovider/bootstrap/build.h"
#include "models/configs.h"
#include "models/messages.h"

namespace chat {
namespace {

// Counts stored rows of either side. When the current message is among them, MakeAIMsg drops that
// row, so at most five earlier ones remain.
constexpr int kWindow = 6;
constexpr const char* kModel = "gpt-5-mini";

// Runs `done` the first time only, whichever way AIChat ends.
class Once {
 public:
  explicit Once(AIDone done) : done_(std::move(done)) {}
  void operator()(AIResult r) {
    // The exchange sets the flag before the callback runs, so of two racing callers one wins, and
    // a callback that throws is not called again from AIChat's catch.
    if (!called_.exchange(true)) done_(std::move(r));
  }

 private:
  AIDone done_;
  std::atomic<bool> called_{false};
};

// Where uploads live: the chat pages write the path with a "/" in front, the upload routes
// answer it without.
constexpr std::string_view kUploadPath = "/static/upload/";
// Without the leading slash, "static/upload/", one search finds both spellings.
constexpr std::string_view kUploadDir = kUploadPath.substr(1);

// `pattern` with its "%s" replaced by `value`, taken as it is.
std::string fill(std::string_view pattern, std::string_view value) {
  // The pattern must hold a "%s", as nothing here checks for it. The value is never scanned, so a
  // "%s" inside it stays as text.
  const std::size_t at = pattern.rfind("%s");
  std::string out(pattern.substr(0, at));
  out += value;
  out += pattern.substr(at + 2);
  return out;
}

// Every run of non-blank characters that holds an upload's path becomes kUploadLink.
std::string withoutUploadLinks(std::string_view text) {
  if (text.find(kUploadDir) == std::string_view::npos) return std::string(text);
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(kBlanks, pos);
    // Blanks are copied unchanged. With only blanks left, start is npos, substr clamps the count
    // to the rest, and the loop ends.
    out += text.substr(pos, start - pos);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; min turns npos into the text's size.
    const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    const std::string_view word = text.substr(start, end - start);
    // The whole word goes, with whatever is glued to the path: "see (/static/upload/a.png), ok"
    // becomes "see [link to an uploaded file] ok".
    out += word.find(kUploadDir) == std::string_view::npos ? word : kUploadLink;
    pos = end;
  }
  return out;
}

// The name is a view into the message given to attachmentOf, so that message must outlive it.
struct Attachment {
  bool picture = false;
  std::string_view name;  // a file's original name, may be empty
};

// A whole message "img[/static/upload/...]" or "file[/static/upload/...|original name]", the
// forms the chat pages write for what they upload.
std::optional<Attachment> attachmentOf(std::string_view content) {
  const bool picture = content.starts_with("img[");
  if ((!picture && !content.starts_with("file[")) || !content.ends_with(']')) return std::nullopt;
  std::string_view inside = content.substr(picture ? 4 : 5);
  inside.remove_suffix(1);
  // For "file[/static/upload/a.pdf|plan.pdf]" the separator is at 20 of the inside, which leaves
  // "plan.pdf" as the name. A "]" found first means the bracket closed early and more text
  // follows, so this is no lone attachment.
  const std::size_t end = inside.find_first_of("]|");
  if (!inside.substr(0, end).starts_with(kUploadPath)) return std::nullopt;
  if (end == std::string_view::npos) return Attachment{.picture = picture, .name = {}};
  // A picture takes no name. Only the first separator counts, so a file's name may itself hold "]"
  // or "|", as in "plan[1].pdf".
  if (picture || inside[end] != '|') return std::nullopt;
  return Attachment{.picture = false, .name = inside.substr(end + 1)};
}

// A message as the model reads it: attachments told in words, no upload path anywhere.
std::string forModel(std::string_view content, const AttachmentTexts& side) {
  std::optional<Attachment> attachment = attachmentOf(content);
  if (!attachment) return withoutUploadLinks(content);
  if (attachment->picture) return std::string(side.picture);
  if (attachment->name.empty()) return std::string(side.file);
  // The original name is free text too and could hold an upload path, so it is cleaned like an
  // ordinary message.
  return fill(side.named_file, withoutUploadLinks(attachment->name));
}

AIResult failed(std::string error) { return AIResult{.ok = false, .answer = {}, .error = std::move(error)}; }

bool hasApiKey(const modelprovider::bootstrap::AIManager& manager) {
  auto [conf, found] = manager.CfgMgr->GetConfigByProviderName(modelprovider::consts::ProviderOpenAI);
  return found && !conf.GetApiKeys().empty();
}

// Each return reports through `done` first; an exception is left to AIChat, which turns it into a
// failure.
void askModel(app::App& app, const std::string& kefu_name, const std::string& visitor_id, const std::string& content,
              const std::shared_ptr<Once>& done) {
  const std::shared_ptr<const modelprovider::bootstrap::AIManager>& manager = app.ai;
  if (!manager || !hasApiKey(*manager)) return (*done)(failed("AI answers are off: no API key is configured"));

  std::string db_error;
  std::vector<models::Message> window = models::FindLatestMessageByVisitorId(app.db, visitor_id, kWindow, &db_error);
  // An empty window is also what a visitor without history gives, so only the error text tells a
  // failed query.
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
  request.Messages = MakeAIMsg(app.db, kefu_name, window, content);
  // Taken after the query and the client set-up, so the measured time covers the model call alone.
  const auto asked = std::chrono::steady_clock::now();
  // The callback shares ownership of the Once but holds the metrics by reference, so they must
  // outlive the call.
  client.value->ChatAsync(modelprovider::Context::Background(), std::move(request),
                          [done, &figures = app.metrics, asked](modelprovider::Result<modelprovider::ChatResponse> r) {
                            const auto took = std::chrono::steady_clock::now() - asked;
                            if (r.err) {
                              figures.AICall(metrics::AIResult::kFailed, took);
                              logger::Errorf("chat message err: {}", r.err.Text());
                              return (*done)(failed(r.err.Text()));
                            }
                            // A reply without a value or without text is counted as empty, yet
                            // still reported as ok with an empty answer.
                            const bool empty = !r.value || r.value->Content.empty();
                            figures.AICall(empty ? metrics::AIResult::kEmpty : metrics::AIResult::kAnswered, took);
                            if (!r.value) return (*done)(AIResult{.ok = true, .answer = {}, .error = {}});
                            logger::Infof("open ai result:{}", modelprovider::ToJson(*r.value));
                            (*done)(AIResult{.ok = true, .answer = r.value->Content, .error = {}});
                          });
}

}  // namespace

bool AIAnswersOn(const app::App& app) { return app.ai && hasApiKey(*app.ai); }

void AIChat(app::App& app, const std::string& kefu_name, const std::string& visitor_id, const std::string& content,
            AIDone done) {
  // Shared because both this frame and the model's callback need it. A failure met before the
  // model call runs the callback on the calling thread, before AIChat returns.
  auto once = std::make_shared<Once>(std::move(done));
  try {
    askModel(app, kefu_name, visitor_id, content, once);
  } catch (const std::exception& e) {
    (*once)(failed(std::string("AI answer failed: ") + e.what()));
  }
}

std::vector<modelprovider::Message> GetSystemPrompt(models::Store& db, const std::string& kefu_name) {
  std::string prompt;
  std::string knowledge;
  // If a key occurs in several rows, the last one read wins. A stored but empty prompt counts as
  // unset and gives way to the default.
  for (const models::Config& row : models::FindConfigsByUserId(db, kefu_name)) {
    if (row.conf_key == "AIPrompt") prompt = row.conf_value;
    if (row.conf_key == "FrequentlyAskedQuestions") knowledge = row.conf_value;
  }
  if (prompt.empty()) prompt = kDefaultAIPrompt;
  std::vector<modelprovider::Message> out{modelprovider::TextMessage(modelprovider::RoleSystem, prompt)};
  if (!knowledge.empty()) {
    out.push_back(modelprovider::TextMessage(modelprovider::RoleSystem, fill(kKnowledgeWrapper, knowledge)));
  }
  return out;
}

std::vector<modelprovider::Message> MakeAIMsg(models::Store& db, const std::string& kefu_name,
                                              const std::vector<models::Message>& window, const std::string& content) {
  std::vector<modelprovider::Message> out = GetSystemPrompt(db, kefu_name);
  for (const models::Message& m : window | std::views::reverse) {
    // The current message may already be stored and is appended below, so equal visitor rows are
    // skipped to keep it from appearing twice. With content "B" and a window of visitor "B", agent
    // "hi", visitor "A", the model reads A, hi, B. The comparison uses the raw text, before
    // attachments are put in words.
    if (m.mes_type == "visitor" && m.content != content) {
      out.push_back(modelprovider::TextMessage(modelprovider::RoleUser, forModel(m.content, kVisitorAttachments)));
    } else if (m.mes_type == "kefu") {
      out.push_back(modelprovider::TextMessage(modelprovider::RoleAssistant, forModel(m.content, kAgentAttachments)));
    }
  }
  out.push_back(modelprovider::TextMessage(modelprovider::RoleUser, forModel(content, kVisitorAttachments)));
  return out;
}

}  // namespace chat
