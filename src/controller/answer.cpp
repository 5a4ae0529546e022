#include "controller/answer.h"

#include <string>
#include <utility>

namespace controller {

void AnswerWithStatus(web::Context& ctx, int status, int code, std::string_view msg) {
  ordered_json body = ordered_json::object();
  body["code"] = code;
  body["msg"] = std::string(msg);
  ctx.JSON(status, body);
}

void AnswerWithStatus(web::Context& ctx, int status, int code, std::string_view msg, ordered_json result) {
  ordered_json body = ordered_json::object();
  body["code"] = code;
  body["msg"] = std::string(msg);
  body["result"] = std::move(result);
  ctx.JSON(status, body);
}

void Answer(web::Context& ctx, int code, std::string_view msg) { AnswerWithStatus(ctx, 200, code, msg); }

void Answer(web::Context& ctx, int code, std::string_view msg, ordered_json result) {
  AnswerWithStatus(ctx, 200, code, msg, std::move(result));
}

ordered_json SortedObject(const nlohmann::json& members) {
  // nlohmann::json keeps its members in a std::map: the copy takes them in
  // that sorted order, nested objects too.
  return ordered_json(members);
}

}  // namespace controller
