// Answers with file or in-memory bytes: content types, Range and conditional
// requests; and the handler behind static mounts.
#pragma once

#include <string>
#include <string_view>

#include "web/context.h"
#include "web/engine.h"

namespace web {

std::string MimeType(std::string_view path);

// `etag_tag` sets apart the ETag of one coding of a file from the others'.
void ServeFile(Context& ctx, const std::string& path, std::string_view download_name, std::string_view etag_tag = {});
void ServeContent(Context& ctx, std::string_view name, std::string_view content_type, std::string bytes);

// Serves GET/HEAD below `root` for paths under `prefix`; anything that would
// leave `root` (".." segments, encoded or not, links that lead out) is a 404.
// A file with a precompressed copy beside it (name.br, name.gz, no older than
// the file) is sent in the coding the client takes best.
Handler MakeStaticHandler(std::string prefix, std::string root, StaticOptions options);

void NotFound(Context& ctx);

}  // namespace web
