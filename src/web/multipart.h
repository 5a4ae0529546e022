// multipart/form-data over a body held in a BodyStore: text fields are copied,
// file parts stay in place as (offset, size) of the body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/body_store.h"
#include "web/context.h"
#include "web/url.h"

namespace web {

// Form values are copied into memory, so together they may not exceed this;
// a form with more is refused as a whole. File parts do not count.
inline constexpr std::uint64_t kFormValueLimit = 10 * 1024 * 1024;

struct MultipartForm {
  ValueMap fields;
  std::vector<UploadedFile> files;
};

// The boundary parameter of a multipart Content-Type, or nullopt.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// nullopt when the body is not well-formed multipart with this boundary.
std::optional<MultipartForm> ParseMultipart(const std::shared_ptr<const BodyStore>& body, std::string_view boundary);

}  // namespace web
