// What processes spend over a measured window of the load, read from /proc:
// the CPU time of all their threads (user + system) and their threads'
// voluntary context switches. A voluntary switch is a thread going to sleep
// until something wakes it: the network, the database's answer, or another
// thread that hands it work. Beside a server whose every message stays on
// one thread (the bare HTTP + INSERT yardstick: one sleep for the request,
// one for the INSERT's answer), the surplus counts the hand-offs; the
// thread groups say where they happen. Threads that are busy when work
// arrives take it without a switch, so at full load this counts fewer
// hand-offs than happen.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace wsload {

// One reading of a process.
struct ProcessSample {
  long pid = 0;
  bool alive = false;
  double cpu_s = 0;  // all threads, those that ended included
  struct Thread {
    std::string group;  // the thread's name without its number: "worker-3" -> "worker"
    double cpu_s = 0;
    long voluntary = 0;
  };
  std::map<long, Thread> threads;  // by thread id
};

ProcessSample SampleProcess(long pid);

// Several processes read at one moment (the servers of one service, or the database).
std::vector<ProcessSample> SampleProcesses(const std::vector<long>& pids);

struct GroupUsage {
  double cpu_s = 0;
  long voluntary = 0;
};

// What the processes spent between two readings of them.
struct Usage {
  bool valid = false;  // every process was read both times
  double cpu_s = 0;
  long voluntary = 0;  // of the threads alive at the second reading
  int threads_ended = 0;  // threads of the first reading gone at the second: their last switches are missed
  std::map<std::string, GroupUsage> groups;
};

Usage Between(const std::vector<ProcessSample>& before, const std::vector<ProcessSample>& after);

// Prints "  `who`: X µs CPU and Y voluntary switches per `unit` (group µs/switches, ...)"
// and the RESULT lines `key`_cpu_us and `key`_switches, per one of `count`.
void PrintUsage(const std::string& who, const std::string& key, const Usage& usage, long count, const char* unit);

}  // namespace wsload
