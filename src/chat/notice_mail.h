// Alert mails to the one mail account of the settings "NoticeEmailSmtp",
// "NoticeEmailAddress" and "NoticeEmailPassword" (of the admin's loaded
// settings): a visitor arrived, or wrote while the agent was away.
#pragma once

#include <string>

#include "models/store.h"

namespace chat {

// Queues the mail "[通知]" + title with `body` as its HTML text. Both are the
// visitor's own words: the body is HTML-escaped, the subject stays plain text
// (it is sent Base64 encoded). Returns false, and nothing is sent, when a
// mail setting is empty or too many mails are already waiting. At most a
// few mails are sent at once, so a mail server that does not answer holds
// only those background threads; a failure is written to the process log
// and not retried.
bool SendNoticeEmail(models::Store& db, const std::string& title, const std::string& body);

}  // namespace chat
