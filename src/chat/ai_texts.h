// The fixed texts of the AI assistant: the prompt used when an agent has set
// none, the wrapper that introduces the agent's knowledge text (its "%s" at
// the end is where the knowledge goes), and the words that stand for a
// picture or a file in what the model reads.
#pragma once

#include <string_view>

namespace chat {

extern const std::string_view kDefaultAIPrompt;
extern const std::string_view kKnowledgeWrapper;

// What one side of the conversation sent, told in words; "%s" in `named_file`
// is where the file's original name goes.
struct AttachmentTexts {
  std::string_view picture;
  std::string_view file;
  std::string_view named_file;
};
extern const AttachmentTexts kVisitorAttachments;
extern const AttachmentTexts kAgentAttachments;
// Stands for a link to an upload written inside an ordinary message.
extern const std::string_view kUploadLink;

}  // namespace chat
