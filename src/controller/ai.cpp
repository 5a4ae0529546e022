#include "controller/ai.h"

namespace controller {

void AIChat(const std::string&, const std::string&, const std::string&, AIDone done) {
  done(AIResult{.ok = false, .answer = {}, .error = "AI answers are off: no model provider is configured"});
}

}  // namespace controller
