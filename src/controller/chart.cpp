/*
 * Answers two statistics requests of the back office: overall totals, and a visitor count per day
 * for the calling agent. The chart merges the database's rows, keyed by day text, into a fixed run
 * of days counted back from today.
 */
#include "controller/chart.h"

#include <ctime>
#include <map>
#include <string>

#include <fmt/format.h>

#include "controller/answer.h"
#include "middleware/jwt.h"
#include "models/messages.h"
#include "models/visitors.h"
#include "ws/hub.h"

namespace controller {

namespace {

constexpr int kChartDays = 46;

// The local date `days_back` days before today as YY-MM-DD.
std::string DayText(const std::tm& today, int days_back) {
  // mktime normalizes a day of the month that is zero or negative: 3 March 2025 less 5 days is day
  // -2, which becomes 25-02-26.
  std::tm day = today;
  day.tm_mday -= days_back;
  day.tm_hour = 12;  // noon: a daylight-saving change cannot move the date
  day.tm_isdst = -1;
  std::mktime(&day);
  return fmt::format("{:02}-{:02}-{:02}", day.tm_year % 100, day.tm_mon + 1, day.tm_mday);
}

}  // namespace

void GetStatistics(app::App& app, web::Context& ctx) {
  Answer(ctx, 200, "ok",
         ordered_json{{"message", models::CountMessage(app.db)},
                      {"session", app.hub.VisitorCount()},
                      {"visitors", models::CountVisitors(app.db)}});
}

void GetChartStatistic(app::App& app, web::Context& ctx) {
  std::map<std::string, std::string> counts;
  for (const models::EveryDayNum& row : models::CountVisitorsEveryDay(app.db, middleware::KefuName(ctx))) {
    counts[row.day] = std::to_string(row.num);
  }

  // Read once, so the whole list counts from the same day even across midnight.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  ordered_json days = ordered_json::array();
  for (int back = 0; back < kChartDays; ++back) {
    std::string day = DayText(today, back);
    auto found = counts.find(day);
    // Newest day first; a day without a row gets an empty string, not "0".
    days.push_back(ordered_json{{"day", day}, {"num", found == counts.end() ? std::string() : found->second}});
  }
  Answer(ctx, 200, "ok", std::move(days));
}

}  // namespace controller
