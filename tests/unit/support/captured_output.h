// What a test captured of standard output or error once the log lines
// queued so far are written (the log writer's thread writes them).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "web/log_lines.h"

namespace testsupport {

inline std::string CapturedStdout() {
  web::FlushLogs();
  return ::testing::internal::GetCapturedStdout();
}

inline std::string CapturedStderr() {
  web::FlushLogs();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
