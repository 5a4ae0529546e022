#include "web/json.h"

namespace web {

namespace {

// "<", ">" and "&" can only occur inside JSON strings, so escaping them in the
// written text never touches the structure.
std::string EscapeHtmlChars(std::string text) {
  std::size_t extra = 0;
  for (char c : text) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string EncodeJson(const nlohmann::json& value) {
  return EscapeHtmlChars(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  return EscapeHtmlChars(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace web
