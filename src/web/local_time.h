// Local calendar time for log lines. localtime_r takes a process-wide lock,
// which many threads logging every request contend for; the result is kept
// per thread for the second it belongs to.
#pragma once

#include <ctime>

namespace web {

std::tm LocalTime(std::time_t t);

}  // namespace web
