#include "library/logger/logger.h"
#include "web/log_lines.h"
#include "web/local_time.h"
#include "web/log_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace logger {

namespace {

// Null for standard output, whose lines a request's batch may gather.
struct Output {
  std::shared_ptr<web::LogOutput> file;
};

std::mutex output_mu;
std::shared_ptr<Output> output;  // guarded by output_mu
std::atomic<bool> enabled{false};

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool operatorKeywordAt(std::string_view s, std::size_t i) {
  constexpr std::string_view kw = "operator";
  if (s.substr(i, kw.size()) != kw) return false;
  if (i > 0 && isIdentifierChar(s[i - 1])) return false;
  return i + kw.size() < s.size() && !isIdentifierChar(s[i + kw.size()]);
}

// "caller function" of a call site, made once per thread: the texts are
// fixed for each site, and taking a signature apart costs more than the rest
// of an entry.
const std::string& siteText(const std::source_location& where) {
  struct Site {
    const char* file;
    const char* function;
    std::uint_least32_t line;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    std::size_t operator()(const Site& s) const {
      return std::hash<const void*>()(s.function) ^ (std::hash<const void*>()(s.file) << 1) ^ s.line;
    }
  };
  // As many entries as there are logging calls in the program.
  thread_local std::unordered_map<Site, std::string, SiteHash> texts;
  auto [it, added] = texts.try_emplace(Site{where.file_name(), where.function_name(), where.line()});
  if (added) it->second = CallerOf(where) + " " + QualifiedFunctionName(where.function_name());
  return it->second;
}

}  // namespace

bool Init(const std::string& path) {
  // Opening /dev/stdout anew would start at offset 0 of a redirected file,
  // and a duplicate would miss the daemon's log rotation: fd 1 itself is used.
  auto next = std::make_shared<Output>();
  if (path != "/dev/stdout") {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    next->file = std::make_shared<web::FdOutput>(fd, true);
  }
  std::shared_ptr<Output> previous;
  {
    std::lock_guard lock(output_mu);
    previous = std::exchange(output, std::move(next));
  }
  enabled.store(true, std::memory_order_release);
  // What went to a file before is in it once the output has changed.
  if (previous && previous->file) web::FlushLogs();
  return true;
}

bool InitDefault() { return Init("/dev/stdout"); }

namespace detail {

bool Enabled() { return enabled.load(std::memory_order_acquire); }

void Write(Level level, const std::source_location& where, std::string_view message, std::string_view fields) {
  std::shared_ptr<Output> out;
  {
    std::lock_guard lock(output_mu);
    out = output;
  }
  if (!out) return;
  std::string line = FormatTime(std::chrono::system_clock::now());
  line.append(" ").append(levelName(level));
  line.append(" ").append(siteText(where));
  line.push_back(' ');
  // Messages carry outside text (error bodies, request headers): a line break
  // in one must not end the entry or start a forged one.
  web::AppendLogSafe(line, message);
  if (!fields.empty()) line.append(" ").append(fields);
  line.push_back('\n');
  if (out->file) {
    web::ProcessLogWriter().Add(out->file, std::move(line));
  } else {
    web::WriteStdoutLine(line);
  }
}

}  // namespace detail

Entry::Entry(const nlohmann::json& fields) {
  if (!fields.is_null()) fields_ = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Entry::write(Level level, const std::source_location& where, fmt::string_view format,
                  fmt::format_args args) const {
  if (!detail::Enabled()) return;
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const fmt::format_error& e) {
    message = fmt::format("{} (format error: {})", std::string_view(format.data(), format.size()), e.what());
  }
  detail::Write(level, where, message, fields_);
}

Entry With(const nlohmann::json& fields) { return Entry(fields); }

std::string FormatTime(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  // The date and zone texts of a second, kept per thread.
  thread_local std::time_t second = -1;
  thread_local const char* zone_name = nullptr;
  thread_local long zone_offset = 0;
  thread_local std::string date;
  thread_local std::string zone;
  if (t != second || zone_name != tzname[0] || zone_offset != ::timezone) {
    const std::tm local = web::LocalTime(t);
    char buf[32];
    date.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local));
    zone.assign(buf, std::strftime(buf, sizeof buf, "%z", &local));
    second = t;
    zone_name = tzname[0];
    zone_offset = ::timezone;
  }
  std::string out;
  out.reserve(date.size() + 4 + zone.size());
  out.append(date).push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  out.append(zone);
  return out;
}

std::string CallerOf(const std::source_location& where) {
  std::string_view file = where.file_name();
  const std::size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const std::size_t before = file.rfind('/', last - 1);
    file.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

std::string QualifiedFunctionName(std::string_view signature) {
  std::string_view s = signature;
  if (!s.empty() && s.back() == ']') {
    const std::size_t with = s.rfind(" [with ");
    if (with != std::string_view::npos) s = s.substr(0, with);
  }

  // Parameter lists at the top level are dropped; what follows the last one
  // (const, &&, noexcept) too. The name starts after the last top-level blank,
  // which ends the return type.
  std::string out;
  std::size_t name_start = 0;
  int angles = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (angles == 0 && operatorKeywordAt(s, i)) {
      // "operator()", "operator<", "operator int": copied up to its parameter list.
      std::size_t j = i + 8;
      if (s.substr(j, 2) == "()") j += 2;
      const std::size_t paren = s.find('(', j);
      if (paren == std::string_view::npos) return std::string(signature);
      out.append(s.substr(i, paren - i));
      i = paren;
      continue;
    }
    const char c = s[i];
    if (c == '(' && angles == 0) {
      int depth = 0;
      std::size_t j = i;
      for (; j < s.size(); ++j) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')' && --depth == 0) break;
      }
      if (j == s.size()) return std::string(signature);
      i = j + 1;
      if (s.substr(i, 2) != "::") break;
      continue;
    }
    if (c == '<') ++angles;
    if (c == '>') --angles;
    if (c == ' ' && angles == 0) name_start = out.size() + 1;
    out.push_back(c);
    ++i;
  }
  if (angles != 0 || name_start >= out.size()) return std::string(signature);
  return out.substr(name_start);
}

}  // namespace logger
