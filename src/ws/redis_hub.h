// The hub of a server that is one of several nodes behind a load balancer.
// This node's own sockets live in a LocalHub; Redis holds which node holds
// each agent and visitor (with a time-to-live this node refreshes, so the
// entries of a node that died vanish by themselves) and the visitor records'
// shared fields, and carries pushes to the other nodes over pub/sub: a channel
// per node and one for all. Pushes to one receiver keep their order: one
// sender's pushes reach Redis in order and the receiving node writes them from
// one thread.
//
// While Redis cannot be reached the node serves its own sockets as a single
// server would, and when Redis is back it writes its presence again.
//
// Differences from a single server that the protocol of pub/sub brings: a push
// handed to another node reports success when handed over (that node logs a
// failed write); a replaced connection on another node is told "close" without
// the new one waiting, and the new record's idle time starts anew. Each node
// pings only the agents it holds (an older node's ping of every agent,
// published to all, is still answered by each node for its own).
//
// Views of one agent cost that agent's entries: its visitors come from an
// index per agent (tarvo:kefu-visitors:<name>, with the same time-to-live,
// checked against the visitors' records when read), and the presence of a
// list of agents is one read of their entries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tools/redis.h"
#include "tools/redis_subscriber.h"
#include "ws/local_hub.h"

namespace ws {

class RedisHub final : public Hub {
 public:
  struct Options {
    // How long an entry lives without being refreshed; refreshed every third of it.
    std::chrono::milliseconds ttl{30000};
  };

  RedisHub(tools::Redis& redis, std::string node, Options options);
  ~RedisHub() override;

  // Starts listening to pushes and refreshing the presence.
  void Start();
  // Waits until this node listens to the other nodes' pushes; false when
  // that did not happen within `limit` (Redis unreachable).
  bool WaitListening(std::chrono::milliseconds limit);
  const std::string& Node() const { return node_; }
  // Writes this node's presence into Redis now and drops the entries that
  // another node took over meanwhile; false when Redis was not reachable.
  bool Refresh();
  // The hub of this node's own sockets (for tests).
  LocalHub& Local() { return local_; }

  void AddKefu(std::shared_ptr<User> record, Frame close_frame) override;
  bool RemoveKefuIfConn(const std::string& name, const web::WsConn* conn) override;
  bool HasKefu(const std::string& name) override;
  std::vector<std::string> KefuNames() override;
  std::vector<bool> KefusOnline(const std::vector<std::string>& names) override;
  bool SendToKefu(const std::string& name, Frame frame, SendDone done) override;
  void PingKefus(Frame frame, const std::function<void(const std::string& name)>& failed) override;

  void AddVisitor(std::shared_ptr<User> record, Frame close_frame) override;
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
  std::size_t VisitorCount() override;
  HeldCounts HeldHere() override { return local_.HeldHere(); }
  // Stops the refresher, removes in one step every entry that names this
  // node (and the node itself), then lets go of the sockets as LocalHub does.
  std::size_t GoAway(std::chrono::milliseconds limit) override;

 private:
  void onMessage(const std::string& channel, const std::string& message);
  void refreshLoop();
  void stopRefresher();
  void wakeRefresher();
  bool refreshKefus();
  bool refreshVisitors();
  // Releases the shared entry if it still names this node's `local_conn`.
  void releaseKefu(const std::string& name, std::uint64_t local_conn);
  std::string kefuValue(std::uint64_t local_conn) const;  // "node conn"
  std::optional<VisitorView> releaseVisitor(const std::string& id, std::uint64_t shared_conn);
  std::vector<std::string> liveNodes();
  void pingHere(const Frame& frame, const std::function<void(const std::string&)>& failed);
  // Runs a task that waits (a write) on the background pool; the hub outlives it.
  void later(std::function<void()> task);
  void finished();

  // Connection ids as the other nodes see them: this node's tag in the high bits.
  std::uint64_t shared(std::uint64_t local_id) const;
  std::optional<std::uint64_t> localOf(std::uint64_t shared_id) const;
  VisitorView sharedView(VisitorView view) const;

  // Claims of agents' entries under way or made since a refresh read Redis:
  // the refresh leaves such a tab to its claim.
  struct Claims {
    int under_way = 0;
    std::uint64_t last = 0;  // the claim_seq_ of the latest one
  };
  void startClaim(const std::string& name);
  void endClaim(const std::string& name);
  bool claimedSince(const std::string& name, std::uint64_t seen);

  tools::Redis& redis_;
  const std::string node_;
  const Options options_;
  const std::uint64_t tag_;
  LocalHub local_;
  std::unique_ptr<tools::RedisSubscriber> subscriber_;

  std::atomic<bool> stopping_{false};
  std::mutex refresh_mu_;  // the refresher sleeps on refresh_cv_; never held across a call
  std::condition_variable refresh_cv_;
  bool refresh_now_ = false;
  bool listening_ = false;
  int tasks_ = 0;  // tasks of later() not yet finished
  std::thread refresher_;
  std::mutex claims_mu_;  // guards claims_ and claim_seq_; never held across a call
  std::unordered_map<std::string, Claims> claims_;
  std::uint64_t claim_seq_ = 0;
};

// A new random node id (16 hexadecimal digits).
std::string NewNodeId();

}  // namespace ws
