// The daily log file: one file per local date under <working directory>/logs/,
// entries as key=value text (time="2025-05-01 14:03:07" level=info msg=...).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "web/line_writer.h"

namespace tools {

enum class LogLevel { Debug, Info, Warning, Error };

class DailyLogger {
 public:
  using Clock = std::function<std::time_t()>;

  // An empty `directory` means "<working directory>/logs/", looked up at each
  // file switch (the working directory itself when it cannot be determined).
  // An empty clock means the system clock.
  explicit DailyLogger(std::string directory = {}, Clock clock = {});
  ~DailyLogger();
  DailyLogger(const DailyLogger&) = delete;
  DailyLogger& operator=(const DailyLogger&) = delete;

  // Writes one entry to the file of the current local date, switching files at
  // the first entry of a new date. While the file cannot be opened entries are
  // dropped; a new attempt is made at most once per clock second, and each
  // failed attempt is reported once on the plain process log. Entries that
  // arrive while another thread writes are written by that thread, in one
  // write with its own.
  void Write(LogLevel level, std::string_view message);
  // Waits (a while at most) until every entry is in the file.
  void Flush() { out_.Flush(); }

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

 private:
  // Opens the file for `date` ("YYYY-MM-DD"); -1 (reported) on failure.
  int setOutputFile(const std::string& date);
  // Under the writer's lock: the entry's time text for `now`, and the file
  // of its date made current. False when there is no file to write to.
  bool prepare(web::LineWriter::Locked& out, std::time_t now);

  const std::string directory_;
  // Guarded by the writer's lock.
  Clock clock_;
  std::string date_;                   // date of the open file
  std::time_t stamp_second_ = -1;      // the second `stamp_` shows
  const char* stamp_zone_ = nullptr;   // the zone it was made in (tests change it)
  std::string stamp_;                  // time="YYYY-MM-DD hh:mm:ss"
  std::time_t last_failure_ = 0;       // clock second of the last failed attempt
  std::string last_failure_date_;
  web::LineWriter out_;                // the open file, -1 for none
};

// The process-wide daily-file logger, created on first use.
DailyLogger& Logger();

// One entry line, line end included, for a time in the local zone.
std::string FormatDailyLogEntry(std::time_t when, LogLevel level, std::string_view message);

}  // namespace tools
