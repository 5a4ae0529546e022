// Small measuring helpers shared by the WebSocket load tool and its reference
// server: clocks, percentiles, a process's resident memory, the open-file limit,
// closed-loop load.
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

#include "wsload/usage.h"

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
// sent within the measured window, the answers that came within it, the
// failures, the first failure's text.
struct LoopFigures {
  std::int64_t from = 0, to = 0;  // the measured window, set by RunClosedLoop
  std::vector<std::int64_t> latencies;
  long answered_in_window = 0;
  long failures = 0;
  std::string error;

  // A request sent at `t0` was answered now.
  void Answered(std::int64_t t0) {
    const std::int64_t now = NowNs();
    if (t0 >= from && t0 < to) latencies.push_back(now - t0);
    answered_in_window += now >= from && now <= to;
  }
};

// Processes whose spending over the measured window is printed: `label` names them.
struct Watched {
  std::string label;
  std::vector<long> pids;
};

// Runs `body(index, deadline_ns, figures)` on `concurrency` threads for a
// second of warm-up (connections, pools: not counted), the measured `seconds`
// and a fifth of a second more (so that every connection is still open when
// the watched processes are read at the window's end), prints "`key` xC: N `unit` in S s, F failed" and the RESULT lines
// `key`_cC_per_s, _p50_ms and _p99_ms, and for each watched process what it
// spent per answer of the window (`key`_cC_`label`_cpu_us, _switches). The
// body reports each success with figures.Answered. 0 when all went well.
template <class Body>
int RunClosedLoop(const char* tool, const std::string& key, const char* unit, int concurrency, double seconds,
                  Body body, const std::vector<Watched>& watched = {}) {
  if (concurrency < 1 || seconds <= 0) return 1;
  std::vector<LoopFigures> figures(static_cast<std::size_t>(concurrency));
  const std::int64_t start = NowNs() + 1'000'000'000, deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  for (auto& f : figures) f.from = start, f.to = deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] { body(i, deadline + 200'000'000, figures[static_cast<std::size_t>(i)]); });
  }
  // A server thread that ends with its connection takes its switch count with it.
  std::vector<std::vector<ProcessSample>> before, after;
  std::this_thread::sleep_for(std::chrono::nanoseconds(start - NowNs()));
  for (const auto& w : watched) before.push_back(SampleProcesses(w.pids));
  std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - NowNs()));
  for (const auto& w : watched) after.push_back(SampleProcesses(w.pids));
  for (auto& t : threads) t.join();
  const double elapsed = static_cast<double>(deadline - start) / 1e9;

  std::vector<std::int64_t> all;
  long failures = 0, in_window = 0;
  for (auto& f : figures) {
    if (!f.error.empty()) std::fprintf(stderr, "%s: %s\n", tool, f.error.c_str());
    failures += f.failures;
    in_window += f.answered_in_window;
    all.insert(all.end(), f.latencies.begin(), f.latencies.end());
  }
  if (all.empty()) return 1;
  const char* k = key.c_str();
  std::printf("%s x%d: %zu %s in %.1f s, %ld failed\n", k, concurrency, all.size(), unit, elapsed, failures);
  std::printf("RESULT %s_c%d_per_s %.0f\n", k, concurrency, static_cast<double>(all.size()) / elapsed);
  std::printf("RESULT %s_c%d_p50_ms %.2f\n", k, concurrency, Ms(Percentile(all, 0.50)));
  std::printf("RESULT %s_c%d_p99_ms %.2f\n", k, concurrency, Ms(Percentile(all, 0.99)));
  for (std::size_t w = 0; w < watched.size(); ++w) {
    PrintUsage(watched[w].label + " x" + std::to_string(concurrency), key + "_c" + std::to_string(concurrency) + "_" + watched[w].label,
               Between(before[w], after[w]), in_window, "message");
  }
  return failures ? 1 : 0;
}

}  // namespace wsload
