// Small measuring helpers shared by the WebSocket load tool and its reference
// server: clocks, percentiles, a process's resident memory, the open-file limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace wsload {

using Clock = std::chrono::steady_clock;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Nearest-rank percentile (q in 0..1) of unsorted samples; 0 when empty.
inline std::int64_t Percentile(std::vector<std::int64_t> samples, double q) {
  if (samples.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(rank - 1), samples.end());
  return samples[rank - 1];
}

// A "Vm..." line of /proc/PID/status in KiB, or -1 when the process is gone.
inline long ProcStatusKib(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Raises the soft open-file limit to the hard one; returns the soft limit now in force.
inline long RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

// Raises the limit and ends the tool when it still does not allow `needed`
// open files for `sockets` sockets.
inline void RequireOpenFiles(const char* tool, long sockets, long needed) {
  const long limit = RaiseOpenFileLimit();
  if (limit >= needed) return;
  std::fprintf(stderr, "%s: the open-file limit %ld is too low for %ld sockets\n", tool, limit, sockets);
  std::exit(1);
}

// What one thread of a closed-loop load saw: the latency of every request
// that succeeded, the failures, the first failure's text.
struct LoopFigures {
  std::vector<std::int64_t> latencies;
  long failures = 0;
  std::string error;
};

// Runs `body(index, deadline_ns, figures)` on `concurrency` threads until
// `seconds` passed, then prints "`key` xC: N `unit` in S s, F failed" and the
// RESULT lines `key`_cC_per_s, _p50_ms and _p99_ms. 0 when all went well.
template <class Body>
int RunClosedLoop(const char* tool, const std::string& key, const char* unit, int concurrency, double seconds,
                  Body body) {
  if (concurrency < 1 || seconds <= 0) return 1;
  std::vector<LoopFigures> figures(static_cast<std::size_t>(concurrency));
  const std::int64_t start = NowNs(), deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] { body(i, deadline, figures[static_cast<std::size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  const double elapsed = static_cast<double>(NowNs() - start) / 1e9;

  std::vector<std::int64_t> all;
  long failures = 0;
  for (auto& f : figures) {
    if (!f.error.empty()) std::fprintf(stderr, "%s: %s\n", tool, f.error.c_str());
    failures += f.failures;
    all.insert(all.end(), f.latencies.begin(), f.latencies.end());
  }
  if (all.empty()) return 1;
  const char* k = key.c_str();
  std::printf("%s x%d: %zu %s in %.1f s, %ld failed\n", k, concurrency, all.size(), unit, elapsed, failures);
  std::printf("RESULT %s_c%d_per_s %.0f\n", k, concurrency, static_cast<double>(all.size()) / elapsed);
  std::printf("RESULT %s_c%d_p50_ms %.2f\n", k, concurrency, Ms(Percentile(all, 0.50)));
  std::printf("RESULT %s_c%d_p99_ms %.2f\n", k, concurrency, Ms(Percentile(all, 0.99)));
  return failures ? 1 : 0;
}

}  // namespace wsload
