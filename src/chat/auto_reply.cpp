/*
 * Writes messages in the agent's name and schedules the automatic ones. AutoReply looks up a
 * canned reply on a background task, then sets a timer that ends in SayAsKefu, which stores before
 * it pushes, so a receiver is not shown a text missing from the history.
 */
#include "chat/auto_reply.h"

#include <chrono>

#include "chat/pushes.h"
#include "models/configs.h"
#include "models/messages.h"
#include "models/recent.h"
#include "models/replys.h"
#include "tools/plainlog.h"
#include "tools/tasks.h"

namespace chat {
namespace {

constexpr auto kAutoReplyDelay = std::chrono::seconds(1);

}  // namespace

bool SayAsKefu(app::App& app, const models::User& kefu, const std::string& visitor_id, const std::string& text,
               bool echo, const char* what) {
  if (!models::CreateMessage(app.db, kefu.name, visitor_id, text, "kefu")) {
    tools::LogPrintln(std::string("chat: ") + what + " to visitor " + visitor_id + " was not stored and is not sent");
    return false;
  }
  PushToVisitor(app, visitor_id, text, kefu);
  if (echo) EchoToKefu(app, visitor_id, text, kefu);
  return true;
}

void AutoReply(app::App& app, const models::Visitor& visitor, const models::User& kefu, const std::string& content,
               bool kefu_online) {
  // With the agent there and no canned reply of theirs, nothing follows.
  if (kefu_online && !models::RecentHasReplyItems(app.db, kefu.name)) return;
  // The task outlives this call, so it copies the visitor's id, the agent and the content; only
  // `app` is held by reference and must outlive the timers.
  tools::Go([&app, visitor_id = visitor.visitor_id, kefu, content, kefu_online] {
    models::ReplyItem item = models::FindReplyItemByUserIdTitle(app.db, kefu.name, content);
    if (!item.content.empty()) {
      tools::GoAfter(kAutoReplyDelay, [&app, visitor_id, kefu, reply = item.content] {
        SayAsKefu(app, kefu, visitor_id, reply, /*echo=*/true, "the canned reply");
      });
      return;  // a canned reply is never followed by the offline text
    }
    // The state found at the message's push decides; an agent who connects during the delay does
    // not stop the offline text.
    if (kefu_online) return;
    tools::GoAfter(2 * kAutoReplyDelay, [&app, visitor_id, kefu] {
      // Read when the timer fires, so a text changed meanwhile is used; an empty one sends
      // nothing.
      std::string offline = models::FindConfigByUserId(app.db, kefu.name, "OfflineMessage").conf_value;
      if (!offline.empty()) SayAsKefu(app, kefu, visitor_id, offline, /*echo=*/false, "the offline text");
    });
  });
}

}  // namespace chat
