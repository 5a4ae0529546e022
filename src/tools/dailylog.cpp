/*
 * Formats log entries and appends them to one file per local date. DailyLogger::Write builds the
 * line on the caller's side, stamps it under mu_ and queues it together with files_ on the
 * LogWriter. The writer then drives Files: Add picks or switches the file and buffers the line,
 * and Flush writes the buffer out. The rollover limits are atomics because SetRollover stores them
 * from outside the writer thread; the other changing fields of Files have no lock and must stay on
 * the writer's side.
 */
#include "tools/dailylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/log_files.h"
#include "tools/plainlog.h"
#include "web/local_time.h"
#include "web/log_lines.h"

namespace tools {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "info";
}

// Characters that may stand in a message without quotes. A single other one, such as a space or
// "=", makes entryRest quote the whole message.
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
  // C0 and C1 could only begin overlong two-byte forms, so leaving them out here means the check
  // after the loop need not cover n == 2.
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
  // The message ends in the middle of the sequence.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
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

// Escapes quotes, backslashes and line ends, so that an entry stays on one line and its text ends
// at the first unescaped quote.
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
            // Other control characters are shown as hex, so byte 27 becomes \x1b.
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
      // Skips one byte only, so a valid character right after a bad byte is still kept.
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

std::string defaultDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // With an empty result pathOf falls back to a bare file name, relative to the working directory.
  if (ec) return {};
  return (cwd / "logs").string();
}

// The part of an entry after its time: level, message, line end.
std::string entryRest(LogLevel level, std::string_view message) {
  // An empty message leaves out the msg field altogether: " level=info" and the line end.
  std::string rest = " level=";
  rest.append(levelName(level));
  if (!message.empty()) {
    rest.append(" msg=");
    bool bare = true;
    for (char c : message) bare = bare && isBareChar(static_cast<unsigned char>(c));
    if (bare) {
      rest.append(message);
    } else {
      appendQuoted(rest, message);
    }
  }
  rest.push_back('\n');
  return rest;
}

std::string entryStamp(std::time_t when) {
  const std::tm local = web::LocalTime(when);
  char stamp[48];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "time=\"%Y-%m-%d %H:%M:%S\"", &local);
  return std::string(stamp, n);
}

}  // namespace

std::string FormatDailyLogEntry(std::time_t when, LogLevel level, std::string_view message) {
  return entryStamp(when) + entryRest(level, message);
}

// The writer thread's side: the open file of a date, its size, and the
// failed attempts to open one.
class DailyLogger::Files : public web::LogOutput {
 public:
  explicit Files(std::string directory) : directory_(std::move(directory)) {}
  ~Files() override { closeFile(); }

  void SetRollover(std::uint64_t max_bytes, int keep) {
    max_bytes_.store(max_bytes);
    keep_.store(keep);
  }

  void Add(std::string_view line, std::time_t when) override {
    const std::string date = dateOf(when);
    if (fd_ < 0 || date != date_) {
      // Yesterday's file is not written to after midnight, even when today's
      // cannot be opened; what it took before is written first.
      Flush();
      closeFile();
      // After a failed open, entries with the same second and date are dropped without another
      // attempt. If opening fails at second 100, later entries of second 100 are dropped and one
      // of second 101 tries again.
      const bool retry_due = last_failure_date_.empty() || when != last_failure_ || date != last_failure_date_;
      if (!retry_due || !open(date)) {
        if (retry_due) {
          last_failure_ = when;
          last_failure_date_ = date;
        }
        return;
      }
      last_failure_date_.clear();
    }
    const std::uint64_t max = max_bytes_.load();
    // Buffered bytes count as well: with max 1000, 900 written, 60 pending and a line of 50, the
    // sum of 1010 rolls the file first. An empty file takes even a line longer than max, as
    // rolling would gain nothing.
    if (max > 0 && size_ + pending_.size() > 0 && size_ + pending_.size() + line.size() > max) {
      Flush();
      roll();
      // The new file could not be opened, so this line is dropped; the next Add finds no open file
      // and goes through the opening branch.
      if (fd_ < 0) return;
    }
    pending_.append(line);
  }

  void Flush() override {
    if (pending_.empty()) return;
    if (fd_ >= 0) web::WriteFully(fd_, pending_);
    // Moves the buffered length into size_, so the sum that Add compares with the limit is
    // unchanged by a flush.
    size_ += pending_.size();
    pending_.clear();
  }

 private:
  static std::string dateOf(std::time_t when) {
    const std::tm local = web::LocalTime(when);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &local));
  }

  std::string pathOf(const std::string& date, bool create_directory) const {
    const std::string dir = directory_.empty() ? defaultDirectory() : directory_;
    if (create_directory && !dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);  // 0777 less the umask
      if (ec) {
        LogPrintf("cannot create the log directory {}: {}", dir, ec.message());
        return {};
      }
    }
    return (dir.empty() ? "" : dir + "/") + date + ".log";
  }

  // Opens the file for `date` ("YYYY-MM-DD"); false (reported) on failure.
  bool open(const std::string& date) {
    const std::string path = pathOf(date, true);
    if (path.empty()) return false;
    // O_APPEND continues the file of the day after a restart instead of overwriting its start.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      LogPrintf("cannot open the log file {}: {}", path, std::strerror(errno));
      return false;
    }
    struct stat st {};
    // Starts from the existing length, so entries from an earlier run count towards the rollover
    // size.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    date_ = date;
    path_ = path;
    return true;
  }

  void roll() {
    // closeFile leaves path_ and date_ as they are; the shift and the reopening below depend on
    // them.
    closeFile();
    ShiftLogFiles(path_, keep_.load());
    open(date_);
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the file as closed, so a second call, as from the destructor, does not close the
    // descriptor again.
    fd_ = -1;
    size_ = 0;
  }

  const std::string directory_;
  std::atomic<std::uint64_t> max_bytes_{0};
  std::atomic<int> keep_{3};
  int fd_ = -1;
  std::string date_;  // of the open file
  std::string path_;
  std::uint64_t size_ = 0;  // of the open file, written bytes included
  std::string pending_;
  std::time_t last_failure_ = 0;  // clock second of the last failed attempt
  std::string last_failure_date_;
};

DailyLogger::DailyLogger(std::string directory, Clock clock, web::LogWriter* writer)
    : writer_(writer != nullptr ? *writer : web::ProcessLogWriter()),
      files_(std::make_shared<Files>(std::move(directory))),
      clock_(std::move(clock)) {}

DailyLogger::~DailyLogger() { writer_.Flush(); }

void DailyLogger::SetClockForTest(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void DailyLogger::SetRollover(std::uint64_t max_bytes, int keep) { files_->SetRollover(max_bytes, keep); }

void DailyLogger::Write(LogLevel level, std::string_view message) {
  // Built before taking the lock, so escaping a long message does not hold up other threads.
  const std::string rest = entryRest(level, message);
  std::lock_guard lock(mu_);
  const std::time_t now = clock_ ? clock_() : std::time(nullptr);
  // The stamp is formatted once per clock second and reused by the other entries of that second; a
  // change of zone name pointer also renews it.
  if (now != stamp_second_ || tzname[0] != stamp_zone_) {
    stamp_ = entryStamp(now);
    stamp_second_ = now;
    stamp_zone_ = tzname[0];
  }
  std::string line;
  line.reserve(stamp_.size() + rest.size());
  line.append(stamp_).append(rest);
  // The same now made the stamp and selects the file, so an entry written around midnight lands in
  // the file of the date it shows.
  writer_.Add(files_, std::move(line), now);
}

DailyLogger& Logger() {
  // Never destroyed: detached tasks may still log while the process exits.
  static DailyLogger* logger = new DailyLogger();
  return *logger;
}

}  // namespace tools
