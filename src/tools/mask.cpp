#include "tools/mask.h"

#include <algorithm>
#include <optional>

#include "web/url.h"

namespace tools {

namespace {

// Names are compared decoded, as the request's query look-up sees them, so an
// escaped spelling of a secret parameter is masked too.
bool isMaskedName(std::string_view raw, std::initializer_list<std::string_view> names) {
  std::optional<std::string> decoded = web::PercentDecode(raw, true);
  if (!decoded) return false;
  return std::find(names.begin(), names.end(), std::string_view(*decoded)) != names.end();
}

}  // namespace

std::string MaskQueryParams(std::string_view uri, std::initializer_list<std::string_view> names) {
  // Everything after the first "?" is read as the query, a "#" included: the
  // request's query look-up reads past it too, so a token behind it is still a token.
  const std::size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::string(uri);

  std::string out(uri.substr(0, question + 1));
  std::size_t pos = question + 1;
  for (;;) {
    const std::size_t end = std::min(uri.find('&', pos), uri.size());
    std::string_view pair = uri.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && isMaskedName(pair.substr(0, eq), names)) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (end == uri.size()) break;
    out.push_back('&');
    pos = end + 1;
  }
  return out;
}

}  // namespace tools
