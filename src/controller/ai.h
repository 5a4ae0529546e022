// The AI assistant's answer to a visitor's message, composed from the agent's
// prompt and knowledge settings and the latest stored messages.
#pragma once

#include <functional>
#include <string>

namespace controller {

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
void AIChat(const std::string& kefu_name, const std::string& visitor_id, const std::string& content, AIDone done);

}  // namespace controller
