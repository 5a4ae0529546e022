/*
 * Routes lines for standard output and standard error into one process-wide LogWriter, created on
 * first use. A thread-local pointer diverts standard output lines into the buffer of the
 * StdoutBatch open on that thread, whose destructor queues them. A separate atomic pointer lets
 * flushes, the drop count and the signal handler reach the writer without creating it.
 */
#include "web/log_lines.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "web/local_time.h"
#include "web/log_text.h"

namespace web {

namespace {

thread_local std::string* gathered = nullptr;
std::atomic<LogWriter*> started{nullptr};

struct Std {
  std::shared_ptr<LogOutput> out = std::make_shared<FdOutput>(STDOUT_FILENO);
  std::shared_ptr<LogOutput> err = std::make_shared<FdOutput>(STDERR_FILENO);
};

// Never destroyed, like the writer.
Std& std_outputs() {
  static Std* outputs = new Std();
  return *outputs;
}

void onFatalSignal(int sig) {
  if (LogWriter* writer = started.load()) writer->DrainForCrash(std::chrono::seconds(1));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

LogWriter& ProcessLogWriter() {
  static LogWriter* writer = [] {
    auto* w = new LogWriter();
    // Runs on the writer's thread, which passes the text straight to the output, so a full queue
    // cannot drop the report.
    w->SetDropReport(std_outputs().err, [](std::uint64_t dropped) {
      return PlainLogStamp() + "log: " + std::to_string(dropped) + " lines dropped, the log queue was full\n";
    });
    started.store(w);
    // A process that returns from main or calls exit writes its lines first.
    std::atexit([] { FlushLogs(); });
    return w;
  }();
  return *writer;
}

const std::string& PlainLogStamp() {
  thread_local std::time_t second = -1;
  thread_local const char* zone = nullptr;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second || zone != tzname[0]) {
    const std::tm local = LocalTime(now);
    char buf[32];
    text.assign(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local));
    second = now;
    zone = tzname[0];
  }
  return text;
}

void WriteStdoutLine(std::string_view line) {
  if (gathered) {
    AppendLogSafeLine(*gathered, line);
  } else {
    ProcessLogWriter().Add(std_outputs().out, LogSafeLine(line));
  }
}

// Not gathered: inside a StdoutBatch such a line is queued ahead of standard output lines written
// before it.
void WriteStderrLine(std::string_view line) { ProcessLogWriter().Add(std_outputs().err, LogSafeLine(line)); }

void WriteStderrText(std::string text) { ProcessLogWriter().Add(std_outputs().err, std::move(text)); }

bool FlushLogs(std::chrono::milliseconds limit) {
  LogWriter* writer = started.load();
  // No writer means nothing was queued yet, so there is nothing to wait for.
  return writer == nullptr || writer->Flush(limit);
}

bool FlushStdoutLines() { return FlushLogs(); }

std::uint64_t DroppedLogLines() {
  LogWriter* writer = started.load();
  return writer == nullptr ? 0 : writer->Dropped();
}

void FlushLogsOnFatalSignals() {
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // The default action is back once the handler starts, so the same fault while draining ends the
  // process; the signal stays unblocked, so raise acts at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
  // Stop signals only where they would end the process: one that is ignored
  // (nohup) stays so.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) ::sigaction(sig, &action, nullptr);
  }
}

StdoutBatch::StdoutBatch() {
  // A batch inside another adds to it.
  if (gathered) {
    nested_ = true;
    return;
  }
  gathered = &lines_;
}

StdoutBatch::~StdoutBatch() {
  // The outer batch's buffer is still the gathering one, and its destructor queues everything.
  if (nested_) return;
  gathered = nullptr;
  // The whole batch is one queue entry, so its lines are kept or dropped together.
  if (!lines_.empty()) ProcessLogWriter().Add(std_outputs().out, std::move(lines_));
}

}  // namespace web
