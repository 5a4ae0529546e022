// Presence and delivery of the real-time hub: which agents and visitors hold a
// live connection, and sending frames to them. Controllers and the hub's own
// tasks reach connections only through this interface, so that an
// implementation shared by several server nodes can replace the in-process one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace web {
class WsConn;
}

namespace ws {

using Clock = std::chrono::system_clock;

// One frame, shared by every connection it goes to (a broadcast copies nothing).
using Frame = std::shared_ptr<const std::string>;
Frame MakeSharedFrame(std::string text);

// Called once with the result of a send: false when the receiver is not
// connected here or the write failed.
using SendDone = std::function<void(bool ok)>;

// The connection record: one per live connection. Agent records use Name,
// Id (the login name) and Avator; visitor records also To_id, UpdateTime and
// AIAnswerCycle. The mutable fields change only under the registry's lock.
struct User {
  std::shared_ptr<web::WsConn> Conn;
  std::string Name;
  std::string Id;
  std::string Avator;
  std::string To_id;
  std::string Role_id;
  Clock::time_point UpdateTime{};
  int AIAnswerCycle = 0;
};

// A copy of a visitor record taken under the registry's lock.
struct VisitorView {
  std::string Name;
  std::string Id;
  std::string Avator;
  std::string To_id;
  Clock::time_point UpdateTime{};
  int AIAnswerCycle = 0;
  std::uint64_t ConnId = 0;  // tells the connection apart from a later one of the same visitor
};

// AI answers a visitor connection may get before the conversation is handed
// to the agent; AIAnswerCycle counts the answers given or under way, and
// kAIHandedOver means the hand-off text is due or given.
inline constexpr int kAIAnswersPerConnection = 3;
inline constexpr int kAIHandedOver = kAIAnswersPerConnection + 1;

// What the AI does for one visitor message, decided for it alone.
enum class AITurn {
  kNone,     // the message goes to the agent
  kAnswer,   // an AI answer is reserved for it: give it, or ReleaseAIAnswer
  kHandOff,  // the AI is used up: this message carries the hand-off, once per connection
};

struct MessageTurn {
  VisitorView visitor;  // as it is after this message
  AITurn ai = AITurn::kNone;
};

struct HeldCounts {
  std::size_t agents = 0;
  std::size_t visitors = 0;
};

class Hub {
 public:
  virtual ~Hub() = default;

  // ---- agents ----
  // Registers the record under its Id in one step: of several connections of
  // one agent registering at once, exactly one stays registered and each
  // other is told `close_frame` (and closed when that write fails), also when
  // it is held by another node. Does not wait for that write.
  virtual void AddKefu(std::shared_ptr<User> record, Frame close_frame) = 0;
  // Removes the agent's entry only if it still holds `conn` (the end of a
  // replaced tab leaves the newer one alone); true when it was removed.
  virtual bool RemoveKefuIfConn(const std::string& name, const web::WsConn* conn) = 0;
  virtual bool HasKefu(const std::string& name) = 0;
  virtual std::vector<std::string> KefuNames() = 0;
  // Whether each of `names` is connected, in their order; asked at once, so
  // that a list of accounts costs one look-up, not one per account.
  virtual std::vector<bool> KefusOnline(const std::vector<std::string>& names) = 0;
  // Queues the frame for the agent's connection and never waits; false (and
  // `done` not called) when the agent is not connected.
  virtual bool SendToKefu(const std::string& name, Frame frame, SendDone done = {}) = 0;
  // Writes `frame` to every agent whose connection this server holds (each
  // server's own status round; in a single process every agent), then waits
  // for all results; removes each agent whose write failed (if its entry
  // still holds the connection that failed) and reports it through `failed`.
  virtual void PingKefus(Frame frame, const std::function<void(const std::string& name)>& failed) = 0;

  // ---- visitors ----
  // Registers the record under its Id. An older connection of the same visitor
  // is told `close_frame`; when that write fails it is closed and the new
  // record takes over its UpdateTime (unless the new one was active since).
  // Does not wait for that write.
  virtual void AddVisitor(std::shared_ptr<User> record, Frame close_frame) = 0;
  // Removes the visitor's entry only if it still holds `conn`; the removed record.
  virtual std::optional<VisitorView> RemoveVisitorIfConn(const std::string& id, const web::WsConn* conn) = 0;
  virtual std::optional<VisitorView> FindVisitor(const std::string& id) = 0;
  // A visitor message arrives: UpdateTime becomes now and, when `ai_wanted`,
  // the message takes its AI turn in the same step, so that messages posted
  // at once never share one: while fewer than kAIAnswersPerConnection answers
  // are given or under way one is reserved (kAnswer), the next message hands
  // over (kHandOff), every later one gets kNone. Nothing when not connected.
  virtual std::optional<MessageTurn> TouchVisitorForMessage(const std::string& id, bool ai_wanted) = 0;
  // Gives back an answer reserved by kAnswer that was not given (the model
  // failed, or its answer could not be stored); nothing once handed over or
  // when the visitor holds another connection now.
  virtual void ReleaseAIAnswer(const std::string& id, std::uint64_t conn_id) = 0;
  virtual void SetVisitorKefu(const std::string& id, const std::string& to_id) = 0;
  // Queues the frame for the visitor's connection and never waits; false (and
  // `done` not called) when the visitor is not connected.
  virtual bool SendToVisitor(const std::string& id, Frame frame, SendDone done = {}) = 0;
  // Removes the entry, queues `frame` for the visitor and then closes its
  // connection; returns at once. `done` runs once with the removed record and
  // the write's result, maybe before this returns and maybe on an I/O thread
  // (so it must not block); not at all when the visitor is not connected
  // (nullopt).
  using ClosedDone = std::function<void(const VisitorView& closed, bool write_ok)>;
  virtual std::optional<VisitorView> CloseVisitor(const std::string& id, Frame frame, ClosedDone done = {}) = 0;
  // Queues `frame` for every visitor and returns at once; `all_done` runs
  // once every write has completed or failed (on an I/O thread, or here when
  // nobody is connected).
  virtual void BroadcastVisitors(Frame frame, std::function<void()> all_done = {}) = 0;
  // Writes `make_frame(id)` to every visitor idle for `limit` or longer, then
  // waits; a visitor whose write failed is closed and removed (if the entry
  // still holds that connection). `told` runs for each told visitor.
  virtual void ExpireIdle(Clock::duration limit, const std::function<Frame(const std::string& id)>& make_frame,
                          const std::function<void(const VisitorView&, bool write_ok)>& told) = 0;
  virtual std::vector<VisitorView> Visitors() = 0;
  // The visitors whose record names the agent `name`; costs that agent's
  // visitors, not those of the whole service.
  virtual std::vector<VisitorView> VisitorsOfKefu(const std::string& name) = 0;
  virtual bool HasVisitor(const std::string& id) = 0;
  // The ids among `ids` whose visitor no server holds. Empty when that cannot
  // be told now, so that nobody is set offline on a guess.
  virtual std::vector<std::string> Unheld(const std::vector<std::string>& ids) = 0;
  virtual std::size_t VisitorCount() = 0;
  // The agents' and visitors' connections that this process holds (no
  // network call: for monitoring).
  virtual HeldCounts HeldHere() = 0;

  // ---- the server stops ----
  // Lets go of every agent and visitor this server holds without telling
  // anyone of their end, since each page comes back (through a balancer,
  // to another node where there are several), then closes each connection
  // with 1001 "going away" and waits up to `limit` for them to end. A shared
  // hub first removes this node's entries, so that the other nodes see the
  // pages gone at once and take them when they return. The number of
  // connections closed.
  virtual std::size_t GoAway(std::chrono::milliseconds limit) = 0;
};

}  // namespace ws
