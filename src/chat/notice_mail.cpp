#include "chat/notice_mail.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "models/configs.h"
#include "tools/plainlog.h"
#include "tools/smtp.h"
#include "tools/tasks.h"
#include "web/url.h"

namespace chat {

namespace {

constexpr unsigned kMaxSenders = 2;
constexpr std::size_t kMaxWaiting = 200;
// Alerts held for the summary beyond these are only counted.
constexpr std::size_t kMaxHeldLines = 50;
constexpr std::size_t kMaxAgents = 1000;

using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> interval{std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count()};

struct Mail {
  std::string server, address, password, subject, body;
  metrics::Metrics* figures = nullptr;  // counts the result when given
};

std::mutex mu;
std::deque<Mail> waiting;  // guarded by mu
unsigned senders = 0;      // guarded by mu

// One agent's alerts since its last mail.
struct Held {
  Clock::time_point next_free{};  // when the agent's next mail may go
  std::vector<std::string> lines;
  std::size_t count = 0;
};
std::mutex held_mu;
std::unordered_map<std::string, Held> held;  // by agent, guarded by held_mu

void sendWaiting() {
  for (;;) {
    Mail mail;
    {
      std::lock_guard lock(mu);
      if (waiting.empty()) {
        --senders;
        return;
      }
      mail = std::move(waiting.front());
      waiting.pop_front();
    }
    // Nothing may escape: this loop must always come back to let go of its place.
    try {
      tools::SmtpResult r =
          tools::SendSmtp(mail.server, mail.address, mail.password, {mail.address}, mail.subject, mail.body);
      if (!r.ok) tools::LogPrintln(r.error);
      if (mail.figures) mail.figures->MailAlert(r.ok);
    } catch (const std::exception& e) {
      tools::LogPrintln(std::string("mail alert failed: ") + e.what());
      if (mail.figures) mail.figures->MailAlert(false);
    }
  }
}

// The mail to the settings' account; nothing when a setting is empty.
std::optional<Mail> mailOf(models::Store& db, std::string subject, std::string html) {
  Mail mail{models::FindConfig(db, "NoticeEmailSmtp"), models::FindConfig(db, "NoticeEmailAddress"),
            models::FindConfig(db, "NoticeEmailPassword"), std::move(subject), std::move(html)};
  if (mail.server.empty() || mail.address.empty() || mail.password.empty()) return std::nullopt;
  return mail;
}

bool queue(Mail mail) {
  {
    std::lock_guard lock(mu);
    if (waiting.size() >= kMaxWaiting) {
      tools::LogPrintln("mail alert dropped: too many waiting");
      if (mail.figures) mail.figures->MailAlert(false);
      return false;
    }
    waiting.push_back(std::move(mail));
    if (senders >= kMaxSenders) return true;
    ++senders;
  }
  tools::Go(sendWaiting);
  return true;
}

Clock::duration mailInterval() { return Clock::duration(interval.load()); }

// The agent's alerts held since its last mail go out in one.
void sendSummary(models::Store& db, const std::string& kefu, metrics::Metrics* figures) {
  std::vector<std::string> lines;
  std::size_t count = 0;
  {
    std::lock_guard lock(held_mu);
    Held& h = held[kefu];
    lines.swap(h.lines);
    count = std::exchange(h.count, 0);
    h.next_free = Clock::now() + mailInterval();
  }
  if (count == 0) return;
  std::string html;
  for (const std::string& line : lines) html += (html.empty() ? "" : "<br>\r\n") + line;
  if (count > lines.size()) html += "<br>\r\n……另有" + std::to_string(count - lines.size()) + "条";
  if (auto mail = mailOf(db, "[通知]" + std::to_string(count) + "条新通知", std::move(html))) {
    mail->figures = figures;
    queue(std::move(*mail));
  }
}

void forgetIdleAgents(Clock::time_point now) {
  for (auto it = held.begin(); it != held.end();) {
    it = it->second.count == 0 && it->second.next_free <= now ? held.erase(it) : std::next(it);
  }
}

}  // namespace

bool SendNoticeEmail(models::Store& db, const std::string& kefu, const std::string& title, const std::string& body,
                     metrics::Metrics* figures) {
  auto mail = mailOf(db, "[通知]" + title, web::HtmlEscape(body));
  if (!mail) return false;
  mail->figures = figures;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(held_mu);
    if (held.size() >= kMaxAgents && !held.count(kefu)) forgetIdleAgents(now);
    Held& h = held[kefu];
    if (h.count > 0 || now < h.next_free) {
      // A burst of arrivals is one mail a minute, not one mail each.
      if (h.lines.size() < kMaxHeldLines) h.lines.push_back(web::HtmlEscape(title) + " — " + web::HtmlEscape(body));
      if (h.count++ == 0) {
        tools::GoAfter(std::chrono::ceil<std::chrono::milliseconds>(h.next_free - now),
                       [&db, kefu, figures] { sendSummary(db, kefu, figures); });
      }
      return true;
    }
    h.next_free = now + mailInterval();
  }
  return queue(std::move(*mail));
}

void SetNoticeMailIntervalForTesting(std::chrono::milliseconds every) {
  interval.store(std::chrono::duration_cast<Clock::duration>(every).count());
  std::lock_guard lock(held_mu);
  held.clear();
}

}  // namespace chat
