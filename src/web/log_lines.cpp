#include "web/log_lines.h"

#include <unistd.h>

#include "web/line_writer.h"

namespace web {

namespace {

thread_local std::string* gathered = nullptr;

LineWriter& stdoutWriter() {
  // Never destroyed: detached threads may still log while the process exits.
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace

void WriteStdoutLine(std::string_view line) {
  if (gathered) {
    gathered->append(line);
  } else {
    stdoutWriter().Write(line);
  }
}

bool FlushStdoutLines() { return stdoutWriter().Flush(); }

StdoutBatch::StdoutBatch() {
  // A batch inside another adds to it.
  if (gathered) {
    nested_ = true;
    return;
  }
  gathered = &lines_;
}

StdoutBatch::~StdoutBatch() {
  if (nested_) return;
  gathered = nullptr;
  stdoutWriter().Write(lines_);
}

}  // namespace web
