// Alert mails to the one mail account of the settings "NoticeEmailSmtp",
// "NoticeEmailAddress" and "NoticeEmailPassword" (of the admin's loaded
// settings): a visitor arrived, or wrote while the agent was away.
#pragma once

#include <chrono>
#include <string>

#include "models/store.h"

namespace metrics {
class Metrics;
}

namespace chat {

// Queues the mail "[通知]" + title with `body` as its HTML text, about a
// visitor of the agent `kefu`. Both are the visitor's own words: the body is
// HTML-escaped, the subject stays plain text (it is sent Base64 encoded).
// Alerts about one agent's visitors go out at most once a minute: those that
// come sooner are held and sent together, as "[通知]N条新通知" listing them,
// when the minute is over. Returns false, and nothing is sent, when a mail
// setting is empty or too many mails are already waiting. At most a few
// mails are sent at once, so a mail server that does not answer holds only
// those background threads; a failure is written to the process log and not
// retried. The settings are those of `db` when each mail goes; `db` must
// outlive the held alerts.
bool SendNoticeEmail(models::Store& db, const std::string& kefu, const std::string& title, const std::string& body,
                     metrics::Metrics* figures = nullptr);

// The time between two mails about one agent (a minute); forgets what is held.
void SetNoticeMailIntervalForTesting(std::chrono::milliseconds every);

}  // namespace chat
