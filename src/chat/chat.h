// The chat service: what happens when a message arrives, from either side.
// Controllers read the request and answer with the outcome; the service
// stores the message, takes the AI's turn, hands the conversation over, routes
// the message to the receiver's connection (on this node or another), and
// falls back to the mail alert, the canned reply and the offline text. It
// reaches connections through the hub (ws/) and rows through models/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "app/app.h"
#include "models/models.h"

namespace chat {

enum class Outcome {
  kDelivered,      // stored; the pushes are under way
  kUnknownParty,   // the agent or the visitor does not exist
  kNotStored,      // not stored (or its parties could not be looked up): the sender may try again
  kGuestNotFound,  // a visitor's message, stored, from a visitor without a live connection
};

using OutcomeDone = std::function<void(Outcome)>;

// A visitor's message whose reserved AI answer is still to come. Ask starts
// the model's answer; `done` runs once with the outcome, before Ask returns
// when the AI step fails at once, else later on the background pool.
class PendingAIAnswer {
 public:
  PendingAIAnswer(app::App& app, models::User kefu, models::Visitor visitor, std::string content, std::uint64_t conn_id)
      : app_(app),
        kefu_(std::move(kefu)),
        visitor_(std::move(visitor)),
        content_(std::move(content)),
        conn_id_(conn_id) {}
  void Ask(OutcomeDone done) &&;

 private:
  app::App& app_;
  models::User kefu_;
  models::Visitor visitor_;
  std::string content_;
  std::uint64_t conn_id_;
};

// A visitor's message to the agent `kefu_name`: its outcome, or, when an AI
// answer is due, what is left to do for it (so that only a message that
// waits on the model makes its caller wait). The caller holds no lock.
std::variant<Outcome, PendingAIAnswer> VisitorMessageArrives(app::App& app, const std::string& visitor_id,
                                                             const std::string& kefu_name, const std::string& content);

// An agent's message to a visitor, stored with `mes_type` as given: pushed to
// the visitor when connected and echoed to the agent.
Outcome KefuMessageArrives(app::App& app, const std::string& kefu_name, const std::string& visitor_id,
                           const std::string& content, const std::string& mes_type);

}  // namespace chat
