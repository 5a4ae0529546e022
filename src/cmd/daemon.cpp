#include "cmd/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "cmd/exit.h"
#include "cmd/log_rotation.h"
#include "cmd/supervisor.h"
#include "tools/plainlog.h"
#include "web/log_lines.h"

extern char** environ;

namespace cmd {
namespace {

constexpr int kSupervisorGeneration = 1;
constexpr int kWorkerGeneration = 2;
constexpr const char* kSelfExe = "/proc/self/exe";

// Signals that end the supervisor. It passes them on to the worker and reaps
// it first, so no worker is left behind without its parent.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string prepareLogFile() {
  if (::mkdir("logs", 0777) != 0 && errno != EEXIST) {
    tools::LogPrintf("mkdir logs: {}", std::strerror(errno));
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "tarvo.log";
  return std::string(cwd) + "/logs/" + "tarvo.log";
}

std::vector<std::string> environmentWith(int generation) {
  const std::string prefix = std::string(kGenerationVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + std::to_string(generation));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts a copy of this program with `args` as the given generation, in a new
// session, its output appended to the log file. Returns its id, or -1 with
// `error` set (a log file that cannot be opened is also reported here).
pid_t startCopy(std::vector<std::string> args, int generation, const std::string& log_path,
                std::string* error) {
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    *error = fmt::format("open {}: {}", log_path, std::strerror(errno));
    tools::LogPrintf("{} : 打开日志文件错误: {}", ::getpid(), *error);
    return -1;
  }
  std::vector<std::string> env = environmentWith(generation);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, reset;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&reset, sig);
  posix_spawnattr_setsigdefault(&attr, &reset);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kSelfExe, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log_fd);
  if (rc != 0) {
    *error = fmt::format("fork/exec {}: {}", kSelfExe, std::strerror(rc));
    return -1;
  }
  return pid;
}

sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

bool isStopSignal(int sig) {
  for (int s : kStopSignals) {
    if (s == sig) return true;
  }
  return false;
}

// A stop signal waiting to be taken, or 0.
int pendingStopSignal(const sigset_t& set) {
  const timespec now{0, 0};
  int sig;
  while ((sig = ::sigtimedwait(&set, nullptr, &now)) > 0) {
    if (isStopSignal(sig)) return sig;
  }
  return 0;
}

[[noreturn]] void dieBy(int sig) {
  web::FlushLogs();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ExitNow(128 + sig);
}

// Waits for the worker to end; a stop signal meanwhile is passed on to it and
// noted in `stop_signal`. The timeout only guards against a SIGCHLD taken by
// another thread.
std::string waitFor(pid_t pid, const sigset_t& set, int* stop_signal) {
  const timespec tick{0, 500'000'000};
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return DescribeExit(status);
    if (r < 0 && errno != EINTR) return fmt::format("wait: {}", std::strerror(errno));
    int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig > 0 && isStopSignal(sig) && *stop_signal == 0) {
      *stop_signal = sig;
      ::kill(pid, sig);
    }
  }
}

[[noreturn]] void supervise(const std::vector<std::string>& args, const std::string& log_path) {
  // An inherited SIG_IGN would let the kernel reap the worker before waitpid.
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t set = supervisedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // A supervisor started by the launcher writes to the log file; one that took
  // the role itself keeps the terminal.
  struct stat out {};
  const bool to_file = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
  Supervisor supervisor;
  for (;; supervisor.NextRound()) {
    if (int sig = pendingStopSignal(set)) dieBy(sig);
    // The worker may have rotated the file since.
    if (to_file) ReopenLog(log_path, {STDOUT_FILENO, STDERR_FILENO});
    const std::string prefix = supervisor.Prefix(::getpid());
    switch (supervisor.Check()) {
      case Supervisor::Verdict::kTooManyFailures:
        tools::LogPrintf("{} 启动子进程失败次数太多,退出", prefix);
        ExitNow(1);
      case Supervisor::Verdict::kTooManyStarts:
        tools::LogPrintf("{} 重启次数太多退出", prefix);
        ExitNow(0);
      case Supervisor::Verdict::kStart:
        break;
    }

    const auto started = std::chrono::steady_clock::now();
    supervisor.Started();
    std::string error;
    pid_t worker = startCopy(args, kWorkerGeneration, log_path, &error);
    if (worker < 0) {
      tools::LogPrintf("{} 子进程启动失败; err: {}", prefix, error);
      continue;
    }
    int stop_signal = 0;
    std::string outcome = waitFor(worker, set, &stop_signal);
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    supervisor.Ran(seconds);
    if (to_file) ReopenLog(log_path, {STDOUT_FILENO, STDERR_FILENO});
    tools::LogPrintf("{} 监视到子进程({})退出, 共运行了{}秒: {}\n", prefix, worker, seconds, outcome);
    if (stop_signal != 0) dieBy(stop_signal);
  }
}

}  // namespace

int ParseGeneration(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return value;
}

std::string DescribeExit(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return code == 0 ? "<nil>" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::strsignal(WTERMSIG(wait_status));
    std::string text = name != nullptr ? name : fmt::format("signal {}", WTERMSIG(wait_status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return "signal: " + text;
  }
  return fmt::format("wait status {}", wait_status);
}

void EnterDaemonMode(const std::vector<std::string>& args) {
  const int generation = ParseGeneration(std::getenv(kGenerationVariable));
  const std::string log_path = prepareLogFile();
  if (generation >= kWorkerGeneration) {
    tools::LogPrintf("子进程pid={}: 开始运行...", ::getpid());
    StartLogRotation(log_path, std::chrono::seconds(5));
    return;
  }
  if (generation < kSupervisorGeneration) {
    std::string error;
    if (pid_t child = startCopy(args, kSupervisorGeneration, log_path, &error); child > 0) {
      tools::LogPrintf("{} : 启动子进程成功: -> {} \n ", ::getpid(), child);
      ExitNow(0);
    }
    tools::LogPrintf("{} 启动子进程失败: {}", ::getpid(), error);
    // No supervisor could be started: this process takes that role itself.
  }
  supervise(args, log_path);
}

}  // namespace cmd
