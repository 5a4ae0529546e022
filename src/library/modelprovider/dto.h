// The chat records that travel between the chat system and any model vendor.
// Dynamic values (vendor extras, raw vendor objects) are kept as JSON texts;
// an empty text means absent. ToJson writes a record with its JSON names and
// leaves out the members that are empty, zero, false or absent where the
// record says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/modelprovider/error.h"

namespace modelprovider {

using Role = std::string;  // "user", "system", "assistant"
using PartType = std::string;  // "text", "image"

inline const Role RoleUser = "user";
inline const Role RoleSystem = "system";
inline const Role RoleAssistant = "assistant";
inline const PartType PartText = "text";
inline const PartType PartImage = "image";

struct Part {
  PartType Type{};
  std::string Text{};
  std::string ImageURL{};
  std::string ImageBytes{};
  std::string MIMEType{};
};

struct Message {
  modelprovider::Role Role;
  std::vector<Part> Parts;
};

// One message with one text part.
Message TextMessage(const Role& role, std::string text);

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<long long> MaxTokens;
  std::map<std::string, std::string> VendorExtras;  // name → JSON text
  std::string RequestID;
  bool IsStream = false;
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};

struct AIError {
  std::string Code;
  std::string Message;
};

struct Meta {
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Vendor;
  std::string ModelID;
  std::map<std::string, std::string> Extras;
};

struct ChatResponse {
  std::string ID;
  std::string Model;
  std::string Content;
  std::optional<modelprovider::Usage> Usage;
  std::optional<AIError> Err;
  std::string Raw;  // JSON text
  modelprovider::Meta Meta;
};

struct Capability {
  std::string Vendor;
  bool SupportsStreaming = false;
  long long MaxContextTokens = 0;
};

enum StreamEventKind : int { StreamEventDelta = 1, StreamEventCompleted = 4 };

struct StreamEvent {
  StreamEventKind Kind = StreamEventDelta;
  std::string Text{};
  Error Err;
  std::string Raw;
  std::int64_t OutputTokens = 0;
};

// Returning an error ends the reading of the current stream.
using StreamChatCallback = std::function<Error(const StreamEvent&)>;

struct ModelInfo {
  std::string LogicalID;
  std::string RealID;
  std::string Vendor;
  std::string DisplayName;
  long long ContextWindow = 0;
  bool SupportsStream = false;
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  std::string Region;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::string Raw;  // JSON text
};

std::string ToJson(const Part& p);
std::string ToJson(const Message& m);
std::string ToJson(const std::vector<Message>& list);
std::string ToJson(const ChatRequest& r);
std::string ToJson(const ChatResponse& r);
std::string ToJson(const ModelInfo& m);

}  // namespace modelprovider
