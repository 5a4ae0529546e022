// The fixed texts of the AI assistant: the prompt used when an agent has set
// none, and the wrapper that introduces the agent's knowledge text (its "%s"
// at the end is where the knowledge goes).
#pragma once

#include <string_view>

namespace controller {

extern const std::string_view kDefaultAIPrompt;
extern const std::string_view kKnowledgeWrapper;

}  // namespace controller
