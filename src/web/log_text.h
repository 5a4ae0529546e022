// Text from outside (paths, headers, user agents) written into a log line:
// control bytes could end the line, forge another one or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends `text` with LF, CR and tab as \n, \r, \t and every other C0 control
// byte and DEL as \xNN; all else (UTF-8 included) stays as it is.
void AppendLogSafe(std::string& out, std::string_view text);
std::string LogSafe(std::string_view text);

// The same for one log line: its own line end stays, and one is added when
// it has none.
void AppendLogSafeLine(std::string& out, std::string_view line);
std::string LogSafeLine(std::string_view line);

}  // namespace web
