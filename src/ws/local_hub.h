// The in-process hub: two registries, each under a lock of its own.
#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>

#include "ws/hub.h"

namespace ws {

class LocalHub final : public Hub {
 public:
  void AddKefu(std::shared_ptr<User> record, Frame close_frame) override;
  bool RemoveKefuIfConn(const std::string& name, const web::WsConn* conn) override;
  bool HasKefu(const std::string& name) override;
  std::vector<std::string> KefuNames() override;
  std::vector<bool> KefusOnline(const std::vector<std::string>& names) override;
  bool SendToKefu(const std::string& name, Frame frame, SendDone done) override;
  void PingKefus(Frame frame, const std::function<void(const std::string& name)>& failed) override;

  void AddVisitor(std::shared_ptr<User> record, Frame close_frame) override;
  // The same; `kept` runs (on an I/O thread) when the replaced connection's
  // write failed and the record took over its idle time, with the record then.
  using KeptIdleTime = std::function<void(const VisitorView& record)>;
  void AddVisitor(std::shared_ptr<User> record, Frame close_frame, KeptIdleTime kept);
  std::optional<VisitorView> RemoveVisitorIfConn(const std::string& id, const web::WsConn* conn) override;
  std::optional<VisitorView> FindVisitor(const std::string& id) override;
  std::optional<MessageTurn> TouchVisitorForMessage(const std::string& id, bool ai_wanted) override;
  void ReleaseAIAnswer(const std::string& id, std::uint64_t conn_id) override;
  void SetVisitorKefu(const std::string& id, const std::string& to_id) override;
  bool SendToVisitor(const std::string& id, Frame frame, SendDone done) override;
  std::optional<VisitorView> CloseVisitor(const std::string& id, Frame frame, ClosedDone done) override;
  void BroadcastVisitors(Frame frame, std::function<void()> all_done) override;
  void ExpireIdle(Clock::duration limit, const std::function<Frame(const std::string& id)>& make_frame,
                  const std::function<void(const VisitorView&, bool write_ok)>& told) override;
  std::vector<VisitorView> Visitors() override;
  std::vector<VisitorView> VisitorsOfKefu(const std::string& name) override;
  bool HasVisitor(const std::string& id) override;
  std::vector<std::string> Unheld(const std::vector<std::string>& ids) override;

  // Changes the visitor record of connection `conn_id` under the registry's
  // lock; false when the visitor holds no such connection here.
  bool ChangeVisitor(const std::string& id, std::uint64_t conn_id, const std::function<void(User&)>& change);
  // A newer connection of the agent or visitor is held by another server:
  // the older one here is told `close_frame` (and closed when that write
  // fails) and its entry removed, so that its end tells nobody. Waits for the
  // write. False when nothing was held here.
  // `conn_id` 0 drops whichever connection the agent holds here.
  bool DropKefu(const std::string& name, std::uint64_t conn_id, Frame close_frame);
  // The agents held here with their connections' ids.
  std::vector<std::pair<std::string, std::uint64_t>> KefuConns();
  // PingKefus, reporting the connection whose write failed as well.
  void PingKefuConns(Frame frame, const std::function<void(const std::string& name, std::uint64_t conn_id)>& failed);
  bool DropVisitor(const std::string& id, std::uint64_t conn_id, Frame close_frame);
  std::size_t VisitorCount() override;
  HeldCounts HeldHere() override;
  std::size_t GoAway(std::chrono::milliseconds limit) override;

 private:
  using Registry = std::unordered_map<std::string, std::shared_ptr<User>>;

  std::shared_ptr<User> findKefu(const std::string& name);
  std::shared_ptr<User> findVisitor(const std::string& id);

  std::mutex kefu_mu_;
  Registry kefus_;
  std::mutex visitor_mu_;
  Registry visitors_;
};

// The AI turn rule on a record's AIAnswerCycle (under the registry's lock).
AITurn TakeAITurn(int& cycle);
void GiveBackAIAnswer(int& cycle);

// A copy of the record's fields; call with the visitor registry's lock held.
VisitorView ViewOf(const User& record);

}  // namespace ws
