// Durations written the way Go's time.Duration prints them.
#pragma once

#include <chrono>
#include <string>

namespace tools {

// The shortest unit form: "0s", "850ns", "850µs", "1.234567ms", "2.000123s",
// "1m30.5s", "1h2m3s"; trailing zeros of a fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tools
