// The one JSON writer of every answer: keys of map-built objects in ascending
// byte order, "<" ">" "&" escaped as \u003c \u003e \u0026, other UTF-8 as is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace web {

std::string EncodeJson(const nlohmann::json& value);
std::string EncodeJson(const nlohmann::ordered_json& value);

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

}  // namespace web
