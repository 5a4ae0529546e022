/*
 * Turns form bodies into fields and files. The boundary is first taken from the Content-Type, then
 * the parser walks the body from delimiter to delimiter, copying text values and recording file
 * parts as offsets into the shared body. URL-encoded bodies go another way: their limits are
 * checked first and the splitting is left to ParseQuery. A malformed multipart body gives nullopt,
 * while a form over a limit throws FormTooLarge, which Engine::Dispatch answers with 413.
 */
#include "web/multipart.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace web {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be in a signed char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::size_t Find(std::string_view hay, std::string_view needle, std::size_t from) {
  // Without this check the length below would wrap around. The result counts from the start of
  // `hay`, not from `from`.
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<const char*>(p) - hay.data() : std::string_view::npos;
}

// Value of a parameter such as name="x" inside a header value; handles quoted
// strings with backslash escapes.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    std::string_view rest = TrimBlanks(value.substr(pos));
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the header's side is lowered, so callers must pass `param` in lower case.
    if (Lower(TrimBlanks(rest.substr(0, eq))) != param) continue;
    std::string_view v = TrimBlanks(rest.substr(eq + 1));
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < v.size(); ++i) {
        // A backslash gives the next byte literally, so an escaped quote does not end the value:
        // "a\"b" yields a"b.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out.push_back(v[++i]);
        } else if (v[i] == '"') {
          return out;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    std::size_t end = v.find(';');
    return std::string(TrimBlanks(v.substr(0, end)));
  }
  return std::nullopt;
}

}  // namespace

bool IsUrlEncoded(std::string_view content_type) {
  return Lower(TrimBlanks(content_type.substr(0, content_type.find(';')))) == "application/x-www-form-urlencoded";
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  if (Lower(TrimBlanks(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto boundary = HeaderParam(content_type, "boundary");
  // An empty boundary would make every "--" in the body a delimiter.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::optional<MultipartForm> ParseMultipart(const std::shared_ptr<const BodyStore>& body, std::string_view boundary) {
  std::string_view data = body->View();
  const std::string dash = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, not to the content: for boundary X,
  // "abc\r\n--X" holds a value of 3 bytes.
  const std::string delimiter = "\r\n" + dash;

  // The first boundary is sought without a line break before it, since a body may begin with it.
  // Whatever precedes it is skipped.
  std::size_t pos = Find(data, dash, 0);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += dash.size();
  MultipartForm form;
  std::uint64_t value_bytes = 0;
  std::size_t parts = 0;
  for (;;) {
    if (data.substr(pos, 2) == "--") return form;  // closing delimiter
    // Transport padding after the boundary, then the line end.
    while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) ++pos;
    if (data.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    // Counted before the part is looked at, so parts without a name count too: the 1000th passes
    // and the 1001st throws.
    if (++parts > kFormFieldLimit) throw FormTooLarge();

    std::size_t headers_end = Find(data, "\r\n\r\n", pos);
    std::string_view headers;
    std::size_t content_start;
    // Here `headers_end` may point at a blank line inside the content or a later part, so it is
    // not used.
    if (data.substr(pos, 2) == "\r\n") {  // a part without headers
      content_start = pos + 2;
    } else {
      if (headers_end == std::string_view::npos || headers_end - pos > 16 * 1024) return std::nullopt;
      headers = data.substr(pos, headers_end - pos);
      content_start = headers_end + 4;
    }
    // An empty part has its delimiter right at `content_start` and gets size 0.
    std::size_t content_end = Find(data, delimiter, content_start);
    // A last part without a delimiter after it, as in a body cut short, refuses the whole form.
    if (content_end == std::string_view::npos) return std::nullopt;

    std::string disposition, content_type;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(TrimBlanks(line.substr(0, colon)));
      std::string value(TrimBlanks(line.substr(colon + 1)));
      // When a part repeats one of these headers, the last one counts.
      if (name == "content-disposition") disposition = value;
      else if (name == "content-type") content_type = value;
    }
    auto field = HeaderParam(disposition, "name");
    auto filename = HeaderParam(disposition, "filename");
    if (field) {
      value_bytes += field->size() + (filename ? filename->size() : 0);
      if (filename) {
        UploadedFile file;
        file.field = *field;
        file.filename = *filename;
        file.content_type = content_type;
        file.size = content_end - content_start;
        file.offset = content_start;
        // The file refers to the body by offset, so it carries the store that the offset belongs
        // to.
        file.store = body;
        form.files.push_back(std::move(file));
      } else {
        value_bytes += content_end - content_start;
        form.fields.emplace(*field, std::string(data.substr(content_start, content_end - content_start)));
      }
    }
    if (value_bytes > kFormValueLimit) throw FormTooLarge();
    // Lands just behind the boundary, where the next round expects either "--" or a line end.
    pos = content_end + delimiter.size();
  }
}

ValueMap ParseUrlEncodedForm(std::string_view body) {
  if (body.size() > kUrlEncodedLimit) throw FormTooLarge();
  // Pairs are counted before anything is decoded, and empty pieces do not count: "a=1&&b=2" has
  // pieces at 0, 4 and 5, of which the middle one is empty, so 2 pairs.
  std::size_t pairs = 0;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t amp = body.find('&', at);
    if (amp == std::string_view::npos) amp = body.size();
    if (amp > at && ++pairs > kFormFieldLimit) throw FormTooLarge();
    at = amp + 1;
  }
  return ParseQuery(body);
}

}  // namespace web
