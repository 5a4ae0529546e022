// The JSON envelope of the API's answers: {"code", "msg"} and, where there is
// data, "result", in that (ascending) key order.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "web/context.h"

namespace controller {

using nlohmann::ordered_json;

// HTTP status 200 unless `status` says otherwise.
void Answer(web::Context& ctx, int code, std::string_view msg);
void Answer(web::Context& ctx, int code, std::string_view msg, ordered_json result);
void AnswerWithStatus(web::Context& ctx, int status, int code, std::string_view msg);
void AnswerWithStatus(web::Context& ctx, int status, int code, std::string_view msg, ordered_json result);

// An object whose members are written in ascending key order, as every
// object built from a key/value table is.
ordered_json SortedObject(const nlohmann::json& members);

}  // namespace controller
