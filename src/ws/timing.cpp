/*
 * Each call reads its period from the environment afresh, through one parser that falls back to a
 * built-in default.
 */
#include "ws/timing.h"

#include <cstdlib>
#include <string>

namespace ws {
namespace {

std::chrono::seconds fromEnv(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::chrono::seconds(fallback);
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Trailing text, zero and negatives give the fallback, so no period is zero: "90" is 90 seconds,
  // but "90s" or "0" means the default.
  if (*end != '\0' || value <= 0) return std::chrono::seconds(fallback);
  return std::chrono::seconds(value);
}

}  // namespace

std::chrono::seconds VisitorIdleLimit() { return fromEnv("TARVO_VISITOR_IDLE_SECONDS", 600); }
std::chrono::seconds StatusRoundPause() { return fromEnv("TARVO_STATUS_ROUND_SECONDS", 60); }
std::chrono::seconds ExpiryRoundPause() { return fromEnv("TARVO_EXPIRY_ROUND_SECONDS", 5); }

}  // namespace ws
