// The AI assistant's answer to a visitor's message, composed from the agent's
// prompt and knowledge settings and the latest stored messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "library/modelprovider/dto.h"
#include "models/models.h"
#include "models/store.h"

namespace chat {

struct AIResult {
  bool ok = false;
  std::string answer;  // when ok (may be empty: an empty answer still counts)
  std::string error;   // when not ok; never carries an API key
};

using AIDone = std::function<void(AIResult)>;

// Asks the model for an answer to `content` from the visitor `visitor_id` of
// the agent `kefu_name`. Returns at once; `done` runs exactly once, later, on
// a thread that may not block (the caller hands blocking work on). No lock of
// the caller may be held across this call.
// Fails at once, without a model call, when no API key is configured.
void AIChat(app::App& app, const std::string& kefu_name, const std::string& visitor_id, const std::string& content,
            AIDone done);

// Whether AIChat can answer at all (an API key is configured).
bool AIAnswersOn(const app::App& app);

// The conversation sent to the model: the system message(s), then the stored
// `window` (newest first, as the history query returns it) turned oldest
// first, without the visitor's messages equal to `content` and without types
// other than "visitor" and "kefu", then `content`. Pictures and files are told
// in words; no upload path reaches the model.
std::vector<modelprovider::Message> MakeAIMsg(models::Store& db, const std::string& kefu_name,
                                              const std::vector<models::Message>& window, const std::string& content);

// The agent's prompt (or the default one) and, when set, the knowledge text
// inside its wrapper: one or two "system" messages.
std::vector<modelprovider::Message> GetSystemPrompt(models::Store& db, const std::string& kefu_name);

}  // namespace chat
