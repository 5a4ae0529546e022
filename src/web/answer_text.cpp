/*
 * Writes an in-memory answer as HTTP/1.x text. AppendAnswerText makes every check that can refuse
 * the answer before it touches `out`, then appends status line, headers and body in one pass.
 */
#include "web/answer_text.h"

#include <strings.h>

#include <charconv>

#include "web/asio.h"
#include "web/http_date.h"

namespace web {

namespace {

bool Named(const std::string& name, std::string_view wanted) {
  return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool WritableHeader(std::string_view name, std::string_view value) {
  // The explicit length keeps the zero byte in the set; without it the text would end there.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  return !name.empty() && name.find_first_of(kBreaks) == std::string_view::npos &&
         name.find(':') == std::string_view::npos && value.find_first_of(kBreaks) == std::string_view::npos;
}

bool AppendAnswerText(const Response& resp, unsigned version, bool keep_alive, bool head, std::string& out) {
  if (resp.file || resp.status < 100 || resp.status > 999 || (version != 10 && version != 11)) return false;
  // A rough size for a single reservation: 4 is for the ": " and the line end of each header, 64
  // an allowance for the lines added below.
  std::size_t size = 64 + resp.body.size();
  for (const auto& [name, value] : resp.headers.All()) {
    if (Named(name, "Connection") || Named(name, "Content-Length") || Named(name, "Transfer-Encoding")) return false;
    size += name.size() + value.size() + 4;
  }
  out.reserve(out.size() + size);

  const unsigned code = static_cast<unsigned>(resp.status);
  // The range check above ensures three digits: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404
  // % 10 = 4.
  const char status_line[] = {'H', 'T', 'T', 'P', '/', '1', '.', version == 11 ? '1' : '0', ' ',
                              static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10), ' '};
  out.append(status_line, sizeof status_line);
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size()).append("\r\n");

  for (const auto& [name, value] : resp.headers.All()) {
    // An unwritable header is left out alone; the rest of the answer still goes out.
    if (WritableHeader(name, value)) AppendLine(out, name, value);
  }
  if (!resp.headers.Has("Date")) AppendLine(out, "Date", HttpDateNow());
  // Only a departure from the version's default is stated: 1.1 keeps the connection open unless
  // told otherwise, 1.0 closes it.
  if (version == 11 && !keep_alive) AppendLine(out, "Connection", "close");
  if (version == 10 && keep_alive) AppendLine(out, "Connection", "keep-alive");
  const bool body = !NoBodyStatus(resp.status);
  if (body) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, resp.body.size()).ptr;
    AppendLine(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  out.append("\r\n");
  // An answer to HEAD keeps the Content-Length of the body it leaves out.
  if (body && !head) out.append(resp.body);
  return true;
}

}  // namespace web
