// File-system tests and reading files by name relative to the start directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tools {

struct FileCheck {
  bool ok = false;
  std::error_code error;
};

// Records the current working directory as the start directory. main calls it before anything
// may change directory; later calls keep the first value. Without a call, the first use of
// StartDirectory() records the directory current at that moment.
void RecordStartDirectory();
const std::string& StartDirectory();

// (true) when the path exists and is not an empty file. A missing path is (false, no error);
// any other failure to read the status is (false, that error). Directories count as existing.
FileCheck IsFileExist(const std::string& path);

// (true) exactly when the path does not exist; otherwise (false, the status error or none).
// A zero-byte file exists for this test.
FileCheck IsFileNotExist(const std::string& path);

// The content of the regular file `name`, looked up first below the start directory, then in
// "../static/" below it; the empty text when neither place has a readable file.
std::string FileGetContent(std::string_view name);

// The same lookup below `directory` instead of the start directory.
std::string FileGetContentFrom(const std::string& directory, std::string_view name);

// The whole content of a regular file; nothing when the path is not one or cannot be read.
std::optional<std::string> ReadRegularFile(const std::string& path);

}  // namespace tools
