#pragma once

namespace web {

// The processors this process may run on (its affinity mask, which taskset
// and container cpusets narrow), at least 1.
unsigned UsableCores();

}  // namespace web
