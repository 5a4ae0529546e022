// Browser classification by the User-Agent header.
#pragma once

#include <string_view>

namespace tools {

// True when the text names a mobile browser or device (any letter case).
bool IsMobile(std::string_view user_agent);

}  // namespace tools
