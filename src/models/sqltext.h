// Statement texts: placeholder handling and the statement log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/db.h"

namespace models {

// Replaces each "?" bound to a list by one "?" per element ("NULL" for an
// empty list) and flattens the arguments. False and the reason when the
// number of arguments does not match the placeholders.
bool ExpandLists(std::string_view sql, const Args& args, std::string* out_sql, Args* out_args,
                 std::string* error);

// The statement with its arguments written in, on one line, for the log:
// secrets as '***', long texts shortened.
std::string RenderStatement(std::string_view sql, const Args& args);

// For statements given as text (imports): quoted literals that look like a
// password digest are written as '***'.
std::string RenderTextStatement(std::string_view sql);

// Cuts an SQL text at every ";" (quotes and comments are not looked at),
// trims each piece and leaves out the empty ones.
std::vector<std::string> SplitSqlStatements(std::string_view text);

// Writes one whole line of the statement log to standard output.
void WriteLogLine(const std::string& line);

}  // namespace models
