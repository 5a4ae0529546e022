// The process's log lines on standard output and standard error. Every line
// goes through one process-wide LogWriter: callers queue it and go on, one
// thread writes. While a request is answered on an I/O thread, the lines its
// chain produces for standard output (the structured log, the statement log,
// the request line) are gathered and queued together when the chain ends,
// before the answer is sent, also when the chain throws. Control bytes in a
// line are written as \n, \r, \t or \xNN: outside text in a line can neither
// end it nor forge another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/log_writer.h"

namespace web {

// The writer behind every log of the process, started at first use and never
// destroyed (detached threads may still log while the process exits).
LogWriter& ProcessLogWriter();

// Writes `line` (which should end in '\n') to standard output, or adds it to
// the current request's lines.
void WriteStdoutLine(std::string_view line);

// Writes `line` to standard error.
void WriteStderrLine(std::string_view line);
// Writes `text` to standard error as it is: for text made of the program's
// own words and outside parts that went through LogSafe.
void WriteStderrText(std::string text);

// "YYYY/MM/DD hh:mm:ss " of now, the stamp of the plain process log.
const std::string& PlainLogStamp();

// Waits (`limit` at most) until every line queued for any log is written;
// true when nothing is left.
bool FlushLogs(std::chrono::milliseconds limit = std::chrono::seconds(2));
bool FlushStdoutLines();  // FlushLogs()

// Log lines dropped because the queue was full, since the start.
std::uint64_t DroppedLogLines();

// On a fatal signal (segmentation fault, abort, ...) and a stop signal that
// would end the process (SIGTERM, SIGINT, SIGHUP, SIGQUIT), the queued lines
// are written first (a second at most), then the signal takes its course.
void FlushLogsOnFatalSignals();

// Gathers the standard output lines of this thread from construction until
// destruction, which queues them.
class StdoutBatch {
 public:
  StdoutBatch();
  ~StdoutBatch();
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;

 private:
  std::string lines_;
  bool nested_ = false;  // inside another batch, which takes the lines
};

}  // namespace web
