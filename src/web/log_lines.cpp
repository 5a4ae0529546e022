#include "web/log_lines.h"

#include <unistd.h>

#include <cerrno>

namespace web {

namespace {

thread_local std::string* gathered = nullptr;

void WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

void WriteStdoutLine(std::string_view line) {
  if (gathered) {
    gathered->append(line);
  } else {
    WriteAll(line);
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
  if (nested_) return;
  gathered = nullptr;
  WriteAll(lines_);
}

}  // namespace web
