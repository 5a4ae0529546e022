#pragma once

#include <string_view>
#include <vector>

namespace cmd {

// The pieces of `text` between the separators, each without the white space
// around it; empty pieces included.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char separator);

}  // namespace cmd
