// The form and URL parsers on their own: URL-encoded bodies and queries,
// multipart bodies (the boundary comes from the first line), cookies and
// percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/body_store.h"
#include "web/multipart.h"
#include "web/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    web::ParseUrlEncodedForm(bytes);
  } catch (const web::FormTooLarge&) {
  }
  web::ParseQuery(bytes);
  web::ParseCookies(bytes);
  web::PercentDecode(bytes, true);

  std::size_t eol = bytes.find('\n');
  std::string type(bytes.substr(0, eol));
  if (auto boundary = web::MultipartBoundary(type)) {
    auto body = web::BodyStore::FromString(std::string(eol == std::string_view::npos ? "" : bytes.substr(eol + 1)));
    try {
      if (auto form = web::ParseMultipart(body, *boundary)) {
        for (const web::UploadedFile& f : form->files) {
          if (f.offset + f.size > body->Size()) __builtin_trap();
          f.ReadAll();
        }
      }
    } catch (const web::FormTooLarge&) {
    }
  }
  return 0;
}
