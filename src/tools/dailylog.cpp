#include "tools/dailylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/plainlog.h"
#include "web/local_time.h"

namespace tools {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "info";
}

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8Length(std::string_view s, char32_t* code) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well formed.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code = cp;
  return n;
}

void appendQuoted(std::string& out, std::string_view message) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < message.size()) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t n = utf8Length(message.substr(i), &code);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);  // a byte that is not valid UTF-8
      ++i;
    } else if (code < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));  // C1 control characters
      i += n;
    } else {
      out.append(message.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string localDate(std::time_t when) {
  const std::tm local = web::LocalTime(when);
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string defaultDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return (cwd / "logs").string();
}

void writeAll(int fd, std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string FormatDailyLogEntry(std::time_t when, LogLevel level, std::string_view message) {
  const std::tm local = web::LocalTime(when);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string line = "time=\"";
  line.append(stamp, n).append("\" level=").append(levelName(level));
  if (!message.empty()) {
    line.append(" msg=");
    bool bare = true;
    for (char c : message) bare = bare && isBareChar(static_cast<unsigned char>(c));
    if (bare) {
      line.append(message);
    } else {
      appendQuoted(line, message);
    }
  }
  line.push_back('\n');
  return line;
}

DailyLogger::DailyLogger(std::string directory, Clock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

DailyLogger::~DailyLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyLogger::SetClockForTest(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

bool DailyLogger::setOutputFile(const std::string& date) {
  const std::string dir = directory_.empty() ? defaultDirectory() : directory_;
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // 0777 less the umask
  if (ec) {
    LogPrintf("cannot create the log directory {}: {}", dir, ec.message());
    return false;
  }
  const std::string path = (dir.empty() ? "" : dir + "/") + date + ".log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogPrintf("cannot open the log file {}: {}", path, std::strerror(errno));
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  return true;
}

void DailyLogger::Write(LogLevel level, std::string_view message) {
  std::lock_guard lock(mu_);
  const std::time_t now = clock_ ? clock_() : std::time(nullptr);
  const std::string date = localDate(now);
  if (fd_ < 0 || date != date_) {
    const bool retry_due = last_failure_date_.empty() || now != last_failure_ || date != last_failure_date_;
    if (!retry_due) return;
    if (!setOutputFile(date)) {
      // Yesterday's file is not written to after midnight, even when today's cannot be opened.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      last_failure_ = now;
      last_failure_date_ = date;
      return;
    }
    last_failure_date_.clear();
  }
  writeAll(fd_, FormatDailyLogEntry(now, level, message));
}

DailyLogger& Logger() {
  // Never destroyed: detached tasks may still log while the process exits.
  static DailyLogger* logger = new DailyLogger();
  return *logger;
}

}  // namespace tools
