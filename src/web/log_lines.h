// Log lines for standard output. While a request is answered on an I/O
// thread, the lines its chain produces (the structured log, the request line)
// are gathered and written in one write when the chain ends, before the
// answer is sent, also when the chain throws; anywhere else a line is written
// at once. Lines stay whole and, within a request, in order.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Writes `line` (which should end in '\n') to standard output, or adds it to
// the current request's lines.
void WriteStdoutLine(std::string_view line);

// Gathers the lines of this thread from construction until destruction,
// which writes them.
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
