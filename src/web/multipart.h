// multipart/form-data over a body held in a BodyStore: text fields are copied,
// file parts stay in place as (offset, size) of the body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/body_store.h"
#include "web/context.h"
#include "web/url.h"

namespace web {

// Form values are copied into memory, so together with their names they may
// not exceed this; a form with more is refused as a whole (FormTooLarge). The
// bytes of file parts do not count.
inline constexpr std::uint64_t kFormValueLimit = 10 * 1024 * 1024;
// Fields of a form, or parts of a multipart body, at most.
inline constexpr std::size_t kFormFieldLimit = 1000;
// An URL-encoded body is all copied into fields, so it is kept small.
inline constexpr std::uint64_t kUrlEncodedLimit = 1024 * 1024;

// Thrown when a form is over one of the limits above; the engine answers 413.
class FormTooLarge : public std::runtime_error {
 public:
  FormTooLarge() : std::runtime_error("form too large") {}
};

struct MultipartForm {
  ValueMap fields;
  std::vector<UploadedFile> files;
};

// Whether a Content-Type names an URL-encoded form.
bool IsUrlEncoded(std::string_view content_type);

// The boundary parameter of a multipart Content-Type, or nullopt.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// nullopt when the body is not well-formed multipart with this boundary;
// throws FormTooLarge for a form over the limits.
std::optional<MultipartForm> ParseMultipart(const std::shared_ptr<const BodyStore>& body, std::string_view boundary);

// The fields of an URL-encoded body; throws FormTooLarge over the limits.
ValueMap ParseUrlEncodedForm(std::string_view body);

}  // namespace web
