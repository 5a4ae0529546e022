/*
 * Turns messages, requests, responses and model descriptions into single-line JSON whose keys keep
 * the order in which they are added. The ToJson overloads build an ordered object, using small
 * helpers that leave out empty values, and pass it to dump. Fields assigned directly appear even
 * when empty.
 */
#include "library/modelprovider/dto.h"

#include <nlohmann/json.hpp>

#include "library/logger/logger.h"

namespace modelprovider {
namespace {

using ojson = nlohmann::ordered_json;

void putText(ojson& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}

void putRaw(ojson& j, const char* name, const std::string& raw) {
  if (raw.empty()) return;
  // With exceptions off, a failed parse yields a discarded value instead of throwing. The text
  // {"a":1} is thus nested as an object, while abc becomes the string "abc".
  j[name] = ojson::parse(raw, nullptr, false);
  if (j[name].is_discarded()) j[name] = raw;  // not JSON: carried as a text
}

void putRawMap(ojson& j, const char* name, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  ojson obj = ojson::object();
  // Entries with an empty value are skipped, so a map holding nothing else still yields an empty
  // object.
  for (const auto& [k, v] : m) putRaw(obj, k.c_str(), v);
  j[name] = std::move(obj);
}

void putTextMap(ojson& j, const char* name, const std::map<std::string, std::string>& m) {
  // Unlike in putRawMap, entries with an empty value are kept, and values are never parsed.
  if (!m.empty()) j[name] = m;
}

ojson partJson(const Part& p) {
  ojson j;
  j["type"] = p.Type;
  putText(j, "text", p.Text);
  putText(j, "image_url", p.ImageURL);
  putText(j, "image_bytes", p.ImageBytes);
  putText(j, "mime_type", p.MIMEType);
  return j;
}

ojson messageJson(const Message& m) {
  ojson j;
  j["role"] = m.Role;
  // A message without parts is written with its role alone, not with an empty array.
  if (!m.Parts.empty()) {
    j["parts"] = ojson::array();
    for (const Part& p : m.Parts) j["parts"].push_back(partJson(p));
  }
  return j;
}

ojson messagesJson(const std::vector<Message>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  ojson j = ojson::array();
  for (const Message& m : list) j.push_back(messageJson(m));
  return j;
}

// Invalid UTF-8 is replaced by U+FFFD; the library's default handler would throw on it.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

Message TextMessage(const Role& role, std::string text) {
  return Message{role, {Part{.Type = PartText, .Text = std::move(text)}}};
}

std::string ToJson(const Part& p) { return dump(partJson(p)); }
std::string ToJson(const Message& m) { return dump(messageJson(m)); }
std::string ToJson(const std::vector<Message>& list) { return dump(messagesJson(list)); }

std::string ToJson(const ChatRequest& r) {
  ojson j;
  j["model"] = r.Model;
  j["messages"] = messagesJson(r.Messages);
  // These tests ask whether a value is present, not whether it is nonzero: a temperature of 0 is
  // still written.
  if (r.Temperature) j["temperature"] = *r.Temperature;
  if (r.TopP) j["top_p"] = *r.TopP;
  if (r.MaxTokens) j["max_tokens"] = *r.MaxTokens;
  putRawMap(j, "vendor_extras", r.VendorExtras);
  putText(j, "request_id", r.RequestID);
  if (r.IsStream) j["is_stream"] = true;
  return dump(j);
}

std::string ToJson(const ChatResponse& r) {
  ojson j;
  j["id"] = r.ID;
  j["model"] = r.Model;
  j["content"] = r.Content;
  if (r.Usage) {
    // The library reads a braced list of pairs that each start with a string as an object, not as
    // an array.
    j["usage"] = {{"prompt_tokens", r.Usage->PromptTokens},
                  {"completion_tokens", r.Usage->CompletionTokens},
                  {"total_tokens", r.Usage->TotalTokens}};
  }
  if (r.Err) j["err"] = {{"code", r.Err->Code}, {"message", r.Err->Message}};
  putRaw(j, "raw", r.Raw);
  ojson meta;
  // Written even when unset: a zero time appears as the clock's epoch in local time.
  meta["created_at"] = logger::FormatTime(r.Meta.CreatedAt);
  meta["vendor"] = r.Meta.Vendor;
  putText(meta, "model_id", r.Meta.ModelID);
  putTextMap(meta, "extras", r.Meta.Extras);
  j["meta"] = std::move(meta);
  return dump(j);
}

std::string ToJson(const ModelInfo& m) {
  ojson j;
  putText(j, "logical_id", m.LogicalID);
  j["real_id"] = m.RealID;
  j["vendor"] = m.Vendor;
  putText(j, "display_name", m.DisplayName);
  // Zero and false are left out, so a reader of the JSON has to take a missing key as that value.
  if (m.ContextWindow != 0) j["context_window"] = m.ContextWindow;
  if (m.SupportsStream) j["supports_stream"] = true;
  if (!m.InputModalities.empty()) j["input_modalities"] = m.InputModalities;
  if (!m.OutputModalities.empty()) j["output_modalities"] = m.OutputModalities;
  putText(j, "region", m.Region);
  putText(j, "version", m.Version);
  putTextMap(j, "metadata", m.Metadata);
  putRaw(j, "raw", m.Raw);
  return dump(j);
}

}  // namespace modelprovider
