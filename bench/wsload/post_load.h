// Message POSTs to the HTTP reference server, the load of its yardstick.
#pragma once

#include <vector>

#include "wsload/measure.h"

namespace wsload {

// `concurrency` threads POST /2/message to 127.0.0.1:`port` for `seconds`,
// each on its own keep-alive connection and waiting for every answer; prints
// the rate and the request-to-answer latencies as RESULT lines, and what the
// `watched` processes spent per answer.
int RunPostLoad(unsigned short port, int concurrency, double seconds, const std::vector<Watched>& watched);

}  // namespace wsload
