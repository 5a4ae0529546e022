/*
 * Turns /proc readings into the cost of one unit of work. SampleProcess takes a snapshot of a
 * process and its threads, Between subtracts two snapshots taken around the measured window, and
 * PrintUsage divides the difference by the number of units done. CPU totals come from the
 * process's own counters, while switches and the split by group are summed from its threads, so
 * the groups need not add up to the total.
 */
#include "wsload/usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "wsload/text.h"

namespace wsload {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// utime + stime of a /proc/.../stat text, in seconds; -1 when unreadable.
double StatCpu(const std::string& stat) {
  // The name in parentheses may hold spaces; the fields count from its end.
  const std::size_t close = stat.rfind(')');
  // The last parenthesis is sought because the name itself may contain one.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  // The first field after the name is number 3; 14 and 15 are utime and stime. With 250 and 50
  // ticks at 100 ticks a second the result is 3.0.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
    if (i == 15) return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// Returns the number after `field`, or 0 when it is absent. The leading newline keeps
// "voluntary_ctxt_switches" from matching inside "nonvoluntary_ctxt_switches"; the 2 added to the
// offset skips that newline and the colon.
long StatusNumber(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 2);
}

// Strips from the end, in this order: white space (comm ends in a newline), digits, then
// separators. "worker-3\n" becomes "worker", and a name of digits only becomes "?".
std::string Group(std::string name) {
  while (!name.empty() && (std::isspace(static_cast<unsigned char>(name.back())) != 0)) name.pop_back();
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())) != 0) name.pop_back();
  while (!name.empty() && (name.back() == '-' || name.back() == '_')) name.pop_back();
  return name.empty() ? "?" : name;
}

}  // namespace

ProcessSample SampleProcess(long pid) {
  ProcessSample s;
  s.pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  s.cpu_s = StatCpu(ReadFile(dir + "/stat"));
  // `alive` is still false here and is set only once the thread list has been read, so a partial
  // sample is recognisable.
  if (s.cpu_s < 0) return s;
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) return s;
  while (dirent* entry = readdir(tasks)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const std::string task = dir + "/task/" + entry->d_name;
    const std::string status = ReadFile(task + "/status");
    const double cpu = StatCpu(ReadFile(task + "/stat"));
    if (status.empty() || cpu < 0) continue;  // ended while being read
    s.threads[std::atol(entry->d_name)] =
        ProcessSample::Thread{Group(ReadFile(task + "/comm")), cpu, StatusNumber(status, "voluntary_ctxt_switches")};
  }
  closedir(tasks);
  s.alive = true;
  return s;
}

std::vector<ProcessSample> SampleProcesses(const std::vector<long>& pids) {
  std::vector<ProcessSample> out;
  for (long pid : pids) out.push_back(SampleProcess(pid));
  return out;
}

Usage Between(const std::vector<ProcessSample>& before, const std::vector<ProcessSample>& after) {
  Usage u;
  // Samples are paired by position, so both lists must name the same processes in the same order.
  if (before.empty() || before.size() != after.size()) return u;
  u.valid = true;
  for (std::size_t p = 0; p < before.size(); ++p) {
    const ProcessSample &a = before[p], &b = after[p];
    if (!a.alive || !b.alive || a.pid != b.pid) {
      u.valid = false;
      continue;
    }
    // Includes threads that ended in the window, because the process total keeps their time; the
    // groups below do not.
    u.cpu_s += b.cpu_s - a.cpu_s;
    for (const auto& [tid, t] : b.threads) {
      auto was = a.threads.find(tid);
      // A thread missing from the first reading started since, so all it has used counts. One that
      // went from 1.5 to 2.0 s adds 0.5.
      const double cpu = t.cpu_s - (was == a.threads.end() ? 0 : was->second.cpu_s);
      const long voluntary = t.voluntary - (was == a.threads.end() ? 0 : was->second.voluntary);
      u.voluntary += voluntary;
      u.groups[t.group].cpu_s += cpu;
      u.groups[t.group].voluntary += voluntary;
    }
    for (const auto& [tid, t] : a.threads) u.threads_ended += b.threads.count(tid) == 0;
  }
  return u;
}

void PrintUsage(const std::string& who, const std::string& key, const Usage& usage, long count, const char* unit) {
  // Also keeps the divisions below from dividing by zero. No RESULT lines are printed in this
  // case.
  if (!usage.valid || count <= 0) {
    Say("  " + who + ": not measured (a process ended or nothing was counted)");
    return;
  }
  // For example, 0.5 s of CPU and 20000 switches over 10000 units give 50.0 µs and 2.00 switches.
  const double n = static_cast<double>(count);
  std::vector<std::pair<std::string, GroupUsage>> groups(usage.groups.begin(), usage.groups.end());
  std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.second.cpu_s > y.second.cpu_s; });
  std::string detail;
  for (const auto& [name, g] : groups) {
    if (g.cpu_s <= 0 && g.voluntary <= 0) continue;
    detail += Fmt("%s%s %.1f/%.2f", detail.empty() ? "" : ", ", name.c_str(), g.cpu_s * 1e6 / n,
                  static_cast<double>(g.voluntary) / n);
  }
  // `detail` is joined on outside Fmt, whose buffer would cut a long list of groups at 511
  // characters.
  Say(Fmt("  %s: %.1f µs CPU and %.2f voluntary switches per %s", who.c_str(), usage.cpu_s * 1e6 / n,
          static_cast<double>(usage.voluntary) / n, unit) +
      (detail.empty() ? "" : " (by thread, µs/switches: " + detail + ")") +
      (usage.threads_ended ? Fmt("; %d threads ended meanwhile, their switches missed", usage.threads_ended) : ""));
  Result(key + "_cpu_us", usage.cpu_s * 1e6 / n);
  Result(key + "_switches", static_cast<double>(usage.voluntary) / n);
}

}  // namespace wsload
