// The chat service: what happens when a message arrives, from either side.
// Controllers read the request and answer with the outcome; the service
// stores the message, takes the AI's turn, hands the conversation over, routes
// the message to the receiver's connection (on this node or another), and
// falls back to the mail alert, the canned reply and the offline text. It
// reaches connections through the hub (ws/) and rows through models/.
#pragma once

#include <functional>
#include <string>

namespace chat {

enum class Outcome {
  kDelivered,      // stored; the pushes are under way
  kUnknownParty,   // the agent or the visitor does not exist
  kNotStored,      // not stored (or its parties could not be looked up): the sender may try again
  kGuestNotFound,  // a visitor's message, stored, from a visitor without a live connection
};

using OutcomeDone = std::function<void(Outcome)>;

// A visitor's message to the agent `kefu_name`. `done` runs once: before the
// call returns when no AI answer is due, else when the AI step ended, on the
// background pool. The caller holds no lock.
void VisitorMessageArrives(const std::string& visitor_id, const std::string& kefu_name, const std::string& content,
                           OutcomeDone done);

// An agent's message to a visitor, stored with `mes_type` as given: pushed to
// the visitor when connected and echoed to the agent.
Outcome KefuMessageArrives(const std::string& kefu_name, const std::string& visitor_id, const std::string& content,
                           const std::string& mes_type);

}  // namespace chat
