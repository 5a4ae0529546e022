// Numbered older copies of a log file: path.1 is the newest, path.`keep` the
// oldest.
#pragma once

#include <string>

namespace tools {

// Renames `path` to `path`.1 after moving the older copies up by one
// (the one numbered `keep` is dropped). False when `path` could not be moved.
bool ShiftLogFiles(const std::string& path, int keep);

}  // namespace tools
