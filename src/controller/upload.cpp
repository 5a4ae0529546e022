/*
 * Takes a file from a form field, charges it to its uploader and stores it under a generated name.
 * Both handlers keep the same order: find the field, check the file, take a share of the rate and
 * of the daily byte quota, write, then answer with the stored path. The quota is taken before the
 * write, so a failed write has to give it back.
 */
#include "controller/upload.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/settings.h"
#include "controller/answer.h"
#include "middleware/jwt.h"
#include "middleware/visitor_auth.h"
#include "tools/daily_quota.h"
#include "tools/file.h"
#include "tools/hash.h"
#include "tools/limits.h"

namespace controller {

namespace {

constexpr const char* kUploadRoot = "static/upload/";
// 90 * 1024 * 1024 is 94371840 bytes; the handlers compare with >=, so a file of exactly this size
// is already refused.
constexpr std::uint64_t kMaxFileSize = 90ull * 1024 * 1024;
constexpr const char* kFailed = "上传失败!";

// Indexed by tm_mon, which counts from 0: 2 gives "March".
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

bool IsImageExtension(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".gif" || ext == ".jpeg";
}

// Whether the file's first bytes are those of the image type its extension names.
bool HasImageContent(const web::UploadedFile& file, const std::string& ext) {
  const std::string head = file.Head(8);
  if (ext == ".png") return head == std::string("\x89PNG\r\n\x1a\n", 8);
  if (ext == ".gif") return head.starts_with("GIF87a") || head.starts_with("GIF89a");
  // Only .jpg and .jpeg get this far, because UploadImg asks IsImageExtension first. A file
  // shorter than its signature fails the comparison.
  return head.starts_with("\xFF\xD8\xFF");
}

// Whose uploads count together: the visitor of the credential, else the agent
// of the token (the route's step checked one of them).
std::string Uploader(const web::Context& ctx) {
  const std::string visitor = ctx.GetString(middleware::kCheckedVisitorKey);
  // The prefix keeps the accounts apart: a visitor and an agent who are both called "7" do not
  // share a limit.
  if (!visitor.empty()) return "visitor:" + visitor;
  const std::string agent = middleware::KefuName(ctx);
  if (!agent.empty()) return "agent:" + agent;
  return "address:" + ctx.ClientIp();
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the upload's share of the uploader's rate and daily quota; answers
// and returns false when either is used up.
bool TakeShare(app::App& app, web::Context& ctx, const std::string& uploader, std::uint64_t size) {
  // The rate comes first, so an upload refused here takes nothing from the daily quota.
  if (!app.limiter.LimitFreqSingle("upload:" + uploader, common::UploadsPerMinute(), 60)) {
    Answer(ctx, 400, "上传失败!上传过于频繁，请稍后再试");
    return false;
  }
  if (!app.uploads.Take(uploader, size, common::UploadBytesPerDay(), NowSeconds())) {
    Answer(ctx, 400, "上传失败!今日上传已达上限");
    return false;
  }
  return true;
}

// The path is filled in even when the write failed, so check ok before using it.
struct Stored {
  bool ok = false;
  std::string path;  // relative to the working directory, below the upload root
};

// Writes the file as <root><year><Month>/<md5 of name and time><ext>.
Stored Store(const web::UploadedFile& file, const std::string& ext) {
  std::error_code ec;
  // The error_code overload reports a failure without throwing. The code is not read: a missing
  // directory makes SaveTo fail, and that sets ok.
  if (!tools::IsFileExist(kUploadRoot).ok) std::filesystem::create_directory(kUploadRoot, ec);

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  const std::string time_text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", local.tm_year + 1900,
                                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                            local.tm_sec, nanos);

  // One level only: a failure here shows as a failed write below.
  const std::string dir = fmt::format("{}{}{}/", kUploadRoot, local.tm_year + 1900, kMonths[local.tm_mon]);
  if (!tools::IsFileExist(dir).ok) std::filesystem::create_directory(dir, ec);

  Stored stored;
  // The time, down to nanoseconds, goes into the hash so that the same file name sent again gets
  // another path. The sender's name reaches the disk only through the hash and the extension.
  stored.path = dir + tools::Md5(file.filename + time_text) + ext;
  stored.ok = file.SaveTo(stored.path);
  return stored;
}

}  // namespace

std::string UploadExtension(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  // Cutting at the last slash first keeps a dot in a directory name from counting: "a.b/readme"
  // gives "", while "a/b.tar.GZ" gives ".gz".
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

void UploadImg(app::App& app, web::Context& ctx) {
  const web::UploadedFile* file = ctx.FormFile("imgfile");
  if (file == nullptr) return Answer(ctx, 400, kFailed);
  const std::string ext = UploadExtension(file->filename);
  // The order matters: HasImageContent treats each extension it does not know as JPEG. Type and
  // size are both checked before TakeShare, so a file refused for either costs the uploader
  // nothing.
  if (!IsImageExtension(ext) || !HasImageContent(*file, ext)) {
    return Answer(ctx, 400, "上传失败!只允许png,jpg,gif,jpeg文件");
  }
  if (file->size >= kMaxFileSize) return Answer(ctx, 400, "上传失败!不允许超过90M");
  const std::string uploader = Uploader(ctx);
  if (!TakeShare(app, ctx, uploader, file->size)) return;

  const Stored stored = Store(*file, ext);
  if (!stored.ok) {
    // Gives back the bytes that TakeShare took; the rate limit keeps its count of this attempt.
    app.uploads.Return(uploader, file->size, NowSeconds());
    return Answer(ctx, 400, kFailed);
  }
  Answer(ctx, 200, "上传成功!", ordered_json{{"path", stored.path}});
}

void UploadFile(app::App& app, web::Context& ctx) {
  const web::UploadedFile* file = ctx.FormFile("realfile");
  if (file == nullptr) return Answer(ctx, 400, kFailed);
  const std::string ext = UploadExtension(file->filename);
  if (file->size >= kMaxFileSize) return Answer(ctx, 400, "上传失败!不允许超过90M");
  const std::string uploader = Uploader(ctx);
  if (!TakeShare(app, ctx, uploader, file->size)) return;

  const Stored stored = Store(*file, ext);
  if (!stored.ok) {
    app.uploads.Return(uploader, file->size, NowSeconds());
    return Answer(ctx, 400, kFailed);
  }
  Answer(ctx, 200, "上传成功!",
         ordered_json{{"ext", ext}, {"name", file->filename}, {"path", stored.path}, {"size", file->size}});
}

}  // namespace controller
