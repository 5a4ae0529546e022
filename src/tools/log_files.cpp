/*
 * Shifts numbered log copies from the highest number down, so that a copy moves away before the
 * next one takes its name.
 */
#include "tools/log_files.h"

#include <cstdio>

namespace tools {

bool ShiftLogFiles(const std::string& path, int keep) {
  if (keep < 1) keep = 1;
  for (int n = keep - 1; n >= 1; --n) {
    std::rename((path + "." + std::to_string(n)).c_str(), (path + "." + std::to_string(n + 1)).c_str());
  }
  return std::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

}  // namespace tools
