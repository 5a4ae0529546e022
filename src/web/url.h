// URL pieces: percent decoding, query strings, cookies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace web {

using ValueMap = std::multimap<std::string, std::string, std::less<>>;

// Without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);

// Decodes %XX escapes; with `plus_as_space` also "+" (form and query values).
// Returns nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Parses "a=1&b=2" (URL-encoded form or query). Pairs that do not decode are
// skipped; a key without "=" has the empty value.
ValueMap ParseQuery(std::string_view query);

// Parses a Cookie header ("a=1; b=2"); the first cookie of a name wins.
std::map<std::string, std::string, std::less<>> ParseCookies(std::string_view header);

std::string HtmlEscape(std::string_view text);

// Splits a request target into its decoded path and raw query; false when the
// path is not an absolute, well-formed path or holds NUL, CR or LF.
bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query);

}  // namespace web
