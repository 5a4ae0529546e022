// Whole numbers from query parameters.
#pragma once

#include <cstdint>
#include <string_view>

namespace controller {

// A decimal number with an optional sign; 0 for anything else. A negative
// number is 0 too: it names no page and no size.
std::uint64_t WholeNumber(std::string_view text);

}  // namespace controller
