// Log lines for standard output. While a request is answered on an I/O
// thread, the lines its chain produces (the structured log, the request line)
// are gathered and handed over together when the chain ends, before the
// answer is sent, also when the chain throws; anywhere else a line is handed
// over at once. Lines that threads hand over while another one writes are
// written by that one, in one write with its own (LineWriter). Lines stay
// whole and, within a request, in order.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Writes `line` (which should end in '\n') to standard output, or adds it to
// the current request's lines.
void WriteStdoutLine(std::string_view line);

// Waits (two seconds at most) until every line handed over is written;
// true when nothing is left.
bool FlushStdoutLines();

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
