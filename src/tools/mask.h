// Hiding secret query parameters of a request URI before it is logged.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tools {

// Replaces the value of every query parameter whose (decoded) name is one of
// `names` with "***". Everything else is kept byte for byte; parameters
// without a value or with an empty one stay as they are.
std::string MaskQueryParams(std::string_view uri, std::initializer_list<std::string_view> names);

}  // namespace tools
