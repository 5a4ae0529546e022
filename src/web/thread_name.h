#pragma once

#include <string>

namespace web {

// Names the calling thread for `top -H`, `ps -L` and debuggers; Linux keeps
// the first 15 bytes.
void NameThisThread(const std::string& name);

}  // namespace web
