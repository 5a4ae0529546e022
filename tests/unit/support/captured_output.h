// Capturing standard output or error in a test: the log lines queued before
// the capture starts are written outside it, and what it captured is read
// once the lines queued so far are written (the log writer's thread writes
// them).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "web/log_lines.h"

namespace testsupport {

inline void CaptureStdout() {
  web::FlushLogs();
  ::testing::internal::CaptureStdout();
}

inline void CaptureStderr() {
  web::FlushLogs();
  ::testing::internal::CaptureStderr();
}

inline std::string CapturedStdout() {
  web::FlushLogs();
  return ::testing::internal::GetCapturedStdout();
}

inline std::string CapturedStderr() {
  web::FlushLogs();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
