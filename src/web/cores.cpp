/*
 * Counts processors from the affinity mask; if that fails, uses hardware_concurrency, whose 0 for
 * "unknown" becomes 1.
 */
#include "web/cores.h"

#include <sched.h>

#include <thread>

namespace web {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace web
