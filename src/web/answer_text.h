// The bytes of an answer whose body is in memory, made in one piece without
// Beast's serializer (internal to web/): the same status line, the answer's
// headers in their order, Date when it has none, Connection as the kept-alive
// state asks, Content-Length and the body, as Beast writes them.
#pragma once

#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// Statuses whose answers carry no body and no Content-Length.
bool NoBodyStatus(int status);

// A header that can be written as it is: a line break in its text would let
// it write headers (or a body) of its own.
bool WritableHeader(std::string_view name, std::string_view value);

// Appends the answer to `out`. False, with `out` as it was, for the answers
// left to Beast: a file body, a status outside 100-999, an HTTP version other
// than 1.0 and 1.1, and headers whose handling Beast merges with its own
// (Connection, Content-Length, Transfer-Encoding).
bool AppendAnswerText(const Response& resp, unsigned version, bool keep_alive, bool head, std::string& out);

}  // namespace web
