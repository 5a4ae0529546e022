#include "chat/notice_mail.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "models/configs.h"
#include "tools/plainlog.h"
#include "tools/smtp.h"
#include "tools/tasks.h"
#include "web/url.h"

namespace chat {

namespace {

constexpr unsigned kMaxSenders = 2;
constexpr std::size_t kMaxWaiting = 200;

struct Mail {
  std::string server, address, password, subject, body;
};

std::mutex mu;
std::deque<Mail> waiting;  // guarded by mu
unsigned senders = 0;      // guarded by mu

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
    } catch (const std::exception& e) {
      tools::LogPrintln(std::string("mail alert failed: ") + e.what());
    }
  }
}

}  // namespace

bool SendNoticeEmail(models::Store& db, const std::string& title, const std::string& body) {
  Mail mail{models::FindConfig(db, "NoticeEmailSmtp"), models::FindConfig(db, "NoticeEmailAddress"),
            models::FindConfig(db, "NoticeEmailPassword"), "[通知]" + title, web::HtmlEscape(body)};
  if (mail.server.empty() || mail.address.empty() || mail.password.empty()) return false;
  {
    std::lock_guard lock(mu);
    if (waiting.size() >= kMaxWaiting) {
      tools::LogPrintln("mail alert dropped: too many waiting");
      return false;
    }
    waiting.push_back(std::move(mail));
    if (senders >= kMaxSenders) return true;
    ++senders;
  }
  tools::Go(sendWaiting);
  return true;
}

}  // namespace chat
