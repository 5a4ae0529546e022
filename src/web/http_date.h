// Dates in the form HTTP headers use: "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace web {

std::string HttpDate(std::time_t t);
// HttpDate of now, formatted once per second and thread.
const std::string& HttpDateNow();
std::optional<std::time_t> ParseHttpDate(const std::string& text);

}  // namespace web
