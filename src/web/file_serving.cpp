/*
 * Turns a path or a block of bytes into an HTTP answer, with content type, validators, byte ranges
 * and precompressed copies. A static request first has its path checked and resolved to a real
 * file, then gets its caching and encoding headers, and ends in ServeFile. ServeFile and
 * ServeContent both pass through Negotiate, which may complete the answer itself with 304 or 416;
 * otherwise they fill in status and body from the range it chose. Headers set on the context
 * before ServeFile matter: it keeps a Content-Type that is already there.
 */
#include "web/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <optional>
#include <vector>

#include "web/accept_encoding.h"
#include "web/asset_version.h"
#include "web/http_date.h"

namespace web {

namespace {

struct Extension {
  const char* ext;
  const char* type;
};

// Keys are compared exactly with a lowercased extension, so a new entry needs its leading dot and
// lower case.
constexpr Extension kTypes[] = {
    {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},   {".png", "image/png"},
    {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                 {".webp", "image/webp"},
    {".bmp", "image/bmp"},                 {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},             {".pdf", "application/pdf"},
    {".zip", "application/zip"},           {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},                 {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},                 {".webm", "video/webm"},
    {".woff", "font/woff"},                {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                  {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
};

// Returns the last extension with its dot, so "a/B.TAR.GZ" gives ".gz". A dot before the last
// slash belongs to a directory: "v1.2/readme" gives an empty string.
std::string LowerExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// kWhole means the header is ignored and the full body sent; kUnsatisfiable leads to a 416.
enum class RangeResult { kWhole, kPartial, kUnsatisfiable };

// One "bytes=" range; several ranges or a malformed header serve the whole body.
RangeResult ParseRange(const std::string& header, std::uint64_t size, Range* out) {
  if (header.rfind("bytes=", 0) != 0) return RangeResult::kWhole;
  std::string ranges = header.substr(6);
  if (ranges.find(',') != std::string::npos) return RangeResult::kWhole;
  std::size_t dash = ranges.find('-');
  if (dash == std::string::npos) return RangeResult::kWhole;
  std::string first = ranges.substr(0, dash), last = ranges.substr(dash + 1);
  auto number = [](const std::string& s, std::uint64_t* v) {
    // At most 19 digits are accepted: the largest such number is still below 2^64, so strtoull
    // cannot overflow. Signs and spaces are refused too.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
    *v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
  };
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {  // suffix range: the last N bytes
    if (!number(last, &b)) return RangeResult::kWhole;
    if (b == 0) return RangeResult::kUnsatisfiable;
    // Asking for more than there is gives everything. With size 1000, "bytes=-200" yields offset
    // 800 and length 200, while "bytes=-5000" yields offset 0 and length 1000.
    if (b > size) b = size;
    *out = {size - b, b};
    return size == 0 ? RangeResult::kUnsatisfiable : RangeResult::kPartial;
  }
  if (!number(first, &a)) return RangeResult::kWhole;
  // This also catches an empty body, so size - 1 below cannot wrap around.
  if (a >= size) return RangeResult::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else {
    if (!number(last, &b) || b < a) return RangeResult::kWhole;
    // The end is inclusive and is cut to the last byte: for size 1000, "bytes=900-2000" becomes
    // 900 to 999, length 100.
    if (b >= size) b = size - 1;
  }
  *out = {a, b - a + 1};
  return RangeResult::kPartial;
}

// Conditional and Range handling shared by files and in-memory content.
// Returns false when the answer is complete (304 or 416).
bool Negotiate(Context& ctx, std::uint64_t size, std::optional<std::time_t> mtime, const std::string& etag, Range* range,
               bool* partial) {
  // The validators are set before any decision, so a 304 or 416 carries them as well.
  Response& resp = ctx.Resp();
  resp.headers.Set("Accept-Ranges", "bytes");
  if (!etag.empty()) resp.headers.Set("ETag", etag);
  if (mtime) resp.headers.Set("Last-Modified", HttpDate(*mtime));

  const std::string& method = ctx.Method();
  bool safe = method == "GET" || method == "HEAD";
  std::string inm = ctx.Header("If-None-Match");
  bool not_modified = false;
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matches. The search for the tag inside the header handles lists and the weak form
  // W/"..." alike; the quotes are part of the tag, so a mere piece of a longer tag does not match.
  if (!inm.empty()) {
    not_modified = safe && !etag.empty() && (inm == "*" || inm.find(etag) != std::string::npos);
  } else if (mtime) {
    auto ims = ParseHttpDate(ctx.Header("If-Modified-Since"));
    // Equal times count as unmodified, since Last-Modified sent the client this very time.
    not_modified = safe && ims && *mtime <= *ims;
  }
  if (not_modified) {
    resp.status = 304;
    resp.headers.Remove("Content-Type");
    resp.body.clear();
    resp.file.reset();
    resp.written = true;
    return false;
  }

  *partial = false;
  *range = {0, size};
  std::string range_header = ctx.Header("Range");
  if (range_header.empty() || !safe) return true;
  std::string if_range = ctx.Header("If-Range");
  if (!if_range.empty()) {
    // If-Range asks for the part only if the client's earlier copy is still current. Otherwise the
    // whole body goes out, so that pieces of two versions are not joined. Content without a tag or
    // time never matches.
    bool matches = (!etag.empty() && if_range == etag) || (mtime && ParseHttpDate(if_range) == *mtime);
    if (!matches) return true;
  }
  switch (ParseRange(range_header, size, range)) {
    case RangeResult::kWhole:
      *range = {0, size};
      return true;
    case RangeResult::kUnsatisfiable:
      resp.status = 416;
      resp.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "invalid range: failed to overlap\n";
      resp.file.reset();
      resp.written = true;
      return false;
    case RangeResult::kPartial:
      *partial = true;
      // Content-Range names the last byte, not the one after it: offset 800 and length 200 of 1000
      // give "bytes 800-999/1000".
      resp.headers.Set("Content-Range", "bytes " + std::to_string(range->offset) + "-" +
                                            std::to_string(range->offset + range->length - 1) + "/" +
                                            std::to_string(size));
      return true;
  }
  return true;
}

// Builds both forms of the name: a plain one for old clients, with quotes, backslashes, control
// and non-ASCII bytes replaced by "_", and a percent-encoded one. The two bytes of a UTF-8 "é"
// become "__" and "%C3%A9".
std::string ContentDisposition(std::string_view name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    ascii.push_back((c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c));
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Room for "%", two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string MimeType(std::string_view path) {
  std::string ext = LowerExtension(path);
  for (const Extension& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

void NotFound(Context& ctx) { ctx.String(404, "404 page not found"); }

// Answers 404 for anything that cannot be opened or is not a regular file. `etag_tag` sets apart
// the codings of one resource, so that a cached gzip copy is not confirmed by the tag of the br
// one.
void ServeFile(Context& ctx, const std::string& path, std::string_view download_name, std::string_view etag_tag) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The check is made on the open descriptor, so type, size and time belong to the file that will
  // be sent even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    NotFound(ctx);
    return;
  }
  // From here the shared pointer owns the descriptor: it closes on the early return below, or when
  // the last holder of the response's file lets go.
  auto file = std::shared_ptr<Response::FileRange>(new Response::FileRange{fd, 0, 0}, [](Response::FileRange* f) {
    ::close(f->fd);
    delete f;
  });
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char stamp[48];
  // The tag is the modification time in seconds and the size, both in hex: a size of 4096 ends in
  // "-1000".
  std::snprintf(stamp, sizeof stamp, "%llx-%llx", static_cast<unsigned long long>(st.st_mtime),
                static_cast<unsigned long long>(size));
  std::string etag = "\"" + std::string(stamp) + (etag_tag.empty() ? "" : "-" + std::string(etag_tag)) + "\"";
  Range range;
  bool partial = false;
  if (!Negotiate(ctx, size, st.st_mtime, etag, &range, &partial)) return;
  Response& resp = ctx.Resp();
  resp.status = partial ? 206 : 200;
  if (!resp.headers.Has("Content-Type")) resp.headers.Set("Content-Type", MimeType(path));
  if (!download_name.empty()) resp.headers.Set("Content-Disposition", ContentDisposition(download_name));
  file->offset = range.offset;
  file->length = range.length;
  resp.body.clear();
  resp.file = std::move(file);
  resp.written = true;
}

// Has neither tag nor time, so it never answers 304, and a Range sent with If-Range gets the whole
// content.
void ServeContent(Context& ctx, std::string_view name, std::string_view content_type, std::string bytes) {
  Range range;
  bool partial = false;
  if (!Negotiate(ctx, bytes.size(), std::nullopt, "", &range, &partial)) return;
  Response& resp = ctx.Resp();
  resp.status = partial ? 206 : 200;
  resp.headers.Set("Content-Type", content_type.empty() ? MimeType(name) : std::string(content_type));
  resp.body = partial ? bytes.substr(range.offset, range.length) : std::move(bytes);
  resp.file.reset();
  resp.written = true;
}

namespace {

// The attachment directory may be a link to a place of its own (the package
// keeps uploads under /var/lib/tarvo, the rest of the tree read-only under
// /usr/share/tarvo): a file whose real path lies in the real attachment
// directory is inside the mount too. The path relative to the root, or none.
std::optional<std::string> InsideAttachmentDir(const std::string& root, const std::string& subdir,
                                               const std::string& resolved) {
  // Without this, an empty name would resolve to the root itself.
  if (subdir.empty()) return std::nullopt;
  char dir_real[PATH_MAX];
  if (::realpath((root + "/" + subdir).c_str(), dir_real) == nullptr) return std::nullopt;
  // The trailing slash keeps a sibling out: "/data/up/" is no prefix of "/data/uploads/x".
  std::string base = std::string(dir_real) + "/";
  if (resolved.compare(0, base.size(), base) != 0) return std::nullopt;
  // The path is given as if the directory were not a link, so the caller's test for the attachment
  // prefix recognises it.
  return subdir + "/" + resolved.substr(base.size());
}

struct Coded {
  std::string_view coding;
  std::string path;
};

// The precompressed copies of `path`. One older than the file was left from
// an earlier version of it and does not count.
std::vector<Coded> CodedCopies(const std::string& path) {
  std::vector<Coded> out;
  struct stat plain {};
  if (::stat(path.c_str(), &plain) != 0) return out;
  for (auto [coding, ext] : {std::pair<std::string_view, const char*>{"br", ".br"}, {"gzip", ".gz"}}) {
    std::string copy = path + ext;
    struct stat st {};
    // Not through a link: the copy must be a file of this directory.
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds decide within the same second; a copy with exactly the file's time counts as
    // fresh.
    if (st.st_mtim.tv_sec < plain.st_mtim.tv_sec ||
        (st.st_mtim.tv_sec == plain.st_mtim.tv_sec && st.st_mtim.tv_nsec < plain.st_mtim.tv_nsec)) {
      continue;
    }
    out.push_back({coding, std::move(copy)});
  }
  return out;
}

// Splits "/@TOKEN/rest" into TOKEN and "/rest"; no token otherwise.
std::optional<std::string_view> TakeVersion(std::string_view* rel) {
  // "/@abc/app.js" gives "abc" and leaves "/app.js". "/@abc" alone has no file after the token, so
  // `rel` stays untouched and is looked up as an ordinary name.
  if (rel->size() < 3 || (*rel)[1] != '@') return std::nullopt;
  std::size_t slash = rel->find('/', 2);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view token = rel->substr(2, slash - 2);
  *rel = rel->substr(slash);
  return token;
}

}  // namespace

// The returned handler owns its prefix, root and options. It expects a request path that starts
// with `prefix`, since it cuts off that many characters unchecked.
Handler MakeStaticHandler(std::string prefix, std::string root, StaticOptions options) {
  return [prefix = std::move(prefix), root = std::move(root), options = std::move(options)](Context& ctx) {
    std::string_view rel = std::string_view(ctx.Path()).substr(prefix.size());
    std::optional<std::string_view> version = options.version ? TakeVersion(&rel) : std::nullopt;
    // A zero byte would end the path early in the C calls below, so that another file than the one
    // asked for would be looked up.
    if (rel.size() < 2 || rel.front() != '/' || rel.find('\0') != std::string_view::npos) return NotFound(ctx);
    for (std::size_t pos = 1; pos <= rel.size();) {
      std::size_t next = rel.find('/', pos);
      if (next == std::string_view::npos) next = rel.size();
      // Only a whole segment counts: "/a/../b" is refused, "/a..b" is not. Links are dealt with by
      // the real paths below.
      if (rel.substr(pos, next - pos) == "..") return NotFound(ctx);
      pos = next + 1;
    }
    char root_real[PATH_MAX], file_real[PATH_MAX];
    std::string candidate = root + std::string(rel);
    // realpath also fails for a missing file, so that case ends here as a 404.
    if (::realpath(root.c_str(), root_real) == nullptr || ::realpath(candidate.c_str(), file_real) == nullptr) {
      return NotFound(ctx);
    }
    std::string base = std::string(root_real) + "/";
    std::string resolved = file_real;
    std::string inside;
    if (resolved.compare(0, base.size(), base) == 0) {
      inside = resolved.substr(base.size());
    } else if (auto in_attachments = InsideAttachmentDir(root, options.attachment_subdir, resolved)) {
      inside = *in_attachments;
    } else {
      return NotFound(ctx);
    }

    std::string type = MimeType(resolved);
    // SVG can carry script, so it does not count as a harmless image here.
    bool image = type.rfind("image/", 0) == 0 && type != "image/svg+xml";
    // Uploads are no part of the version and have no precompressed copies.
    bool uploaded = !options.attachment_subdir.empty() && inside.rfind(options.attachment_subdir + "/", 0) == 0;
    // Uploads other than plain images are downloaded rather than shown in the site's own origin.
    bool attachment = uploaded && !image;
    // What others sent is never taken for another type than its name says.
    if (uploaded) ctx.SetHeader("X-Content-Type-Options", "nosniff");
    if (options.version) {
      // A token that is not the present one comes from a page of an older
      // version (or another node in a rolling upgrade): it gets today's file,
      // which must not be kept under that address.
      bool current = version && !uploaded && *version == options.version->Known();
      ctx.SetHeader("Cache-Control", current ? "public, max-age=31536000, immutable" : "no-cache");
    }
    std::vector<Coded> copies = uploaded ? std::vector<Coded>{} : CodedCopies(resolved);
    std::string_view coding;
    if (!copies.empty()) {
      // Set even if the plain file is then chosen, because a shared cache must not give that
      // answer to clients with other encodings, or the reverse.
      ctx.SetHeader("Vary", "Accept-Encoding");
      std::vector<std::string_view> offered;
      for (const Coded& c : copies) offered.push_back(c.coding);
      coding = PickEncoding(ctx.Header("Accept-Encoding"), offered);
    }
    if (coding.empty()) {
      ServeFile(ctx, resolved, attachment ? BaseName(resolved) : std::string_view{});
    } else {
      // Must come before ServeFile, which would otherwise derive the type from the copy's ".br" or
      // ".gz" name and send application/octet-stream.
      ctx.SetHeader("Content-Type", type);
      ctx.SetHeader("Content-Encoding", std::string(coding));
      // Relies on PickEncoding returning one of the offered codings; the result of the search is
      // used without a check.
      const Coded& chosen = *std::find_if(copies.begin(), copies.end(), [&](const Coded& c) { return c.coding == coding; });
      ServeFile(ctx, chosen.path, {}, coding);
    }
    // A 416, or a 404 when the file vanished after the checks, must not carry headers that
    // describe the file, above all not a year of caching. A 304 keeps them.
    if (ctx.StatusCode() >= 400) {
      for (const char* header : {"Content-Disposition", "Content-Encoding", "Cache-Control", "Vary"}) {
        ctx.Resp().headers.Remove(header);
      }
    }
  };
}

}  // namespace web
