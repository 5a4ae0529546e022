// The daily log file: one file per local date under <working directory>/logs/,
// entries as key=value text (time="2025-05-01 14:03:07" level=info msg=...).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "web/log_writer.h"

namespace tools {

enum class LogLevel { Debug, Info, Warning, Error };

class DailyLogger {
 public:
  using Clock = std::function<std::time_t()>;

  // An empty `directory` means "<working directory>/logs/", looked up at each
  // file switch (the working directory itself when it cannot be determined).
  // An empty clock means the system clock. Entries are written by `writer`
  // (the process's when null).
  explicit DailyLogger(std::string directory = {}, Clock clock = {}, web::LogWriter* writer = nullptr);
  // Waits (a while at most) until every entry is in the file.
  ~DailyLogger();
  DailyLogger(const DailyLogger&) = delete;
  DailyLogger& operator=(const DailyLogger&) = delete;

  // Queues one entry for the file of the current local date; the writer
  // switches files at the first entry of a new date, and moves a file that
  // would grow past the rollover size aside first (see SetRollover). While
  // the file cannot be opened entries are dropped; a new attempt is made at
  // most once per clock second, and each failed attempt is reported once on
  // the plain process log.
  void Write(LogLevel level, std::string_view message);
  // Waits (a while at most) until every entry is in the file.
  void Flush() { writer_.Flush(); }

  // A day's file that would grow past `max_bytes` is renamed to
  // YYYY-MM-DD.log.1 (older ones move up to .2 ... .`keep`, the oldest is
  // dropped) and a new one is started. 0 bytes: no rollover (the default).
  void SetRollover(std::uint64_t max_bytes, int keep);

  void Debug(std::string_view message) { Write(LogLevel::Debug, message); }
  void Info(std::string_view message) { Write(LogLevel::Info, message); }
  void Warning(std::string_view message) { Write(LogLevel::Warning, message); }
  void Error(std::string_view message) { Write(LogLevel::Error, message); }

  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    Write(LogLevel::Debug, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) {
    Write(LogLevel::Info, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void Warningf(fmt::format_string<A...> format, A&&... args) {
    Write(LogLevel::Warning, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) {
    Write(LogLevel::Error, fmt::format(format, std::forward<A>(args)...));
  }

  void SetClockForTest(Clock clock);

  class Files;  // the open file, on the writer's thread

 private:
  web::LogWriter& writer_;
  const std::shared_ptr<Files> files_;
  // The clock is read and the entry queued under one lock, so entries reach
  // the writer in the order of their times.
  std::mutex mu_;
  Clock clock_;                        // guarded by mu_
  std::time_t stamp_second_ = -1;      // the second `stamp_` shows; guarded by mu_
  const char* stamp_zone_ = nullptr;   // the zone it was made in (tests change it)
  std::string stamp_;                  // time="YYYY-MM-DD hh:mm:ss"; guarded by mu_
};

// The process-wide daily-file logger, created on first use.
DailyLogger& Logger();

// One entry line, line end included, for a time in the local zone.
std::string FormatDailyLogEntry(std::time_t when, LogLevel level, std::string_view message);

}  // namespace tools
