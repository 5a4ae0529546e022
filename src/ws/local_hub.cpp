/*
 * Keeps the agents and visitors connected to this process in two maps, each under its own mutex,
 * and sends frames to them. A typical method looks up or changes an entry under the lock, keeps a
 * shared pointer to the record, and writes after unlocking, so a slow peer does not hold up the
 * registry. Because entries can be replaced during a write, later steps compare the record, the
 * connection or its id before removing or changing anything. Rounds over many peers start all
 * their sends first and then wait once through Results.
 */
#include "ws/local_hub.h"

#include <atomic>
#include <condition_variable>
#include <utility>

#include "web/wsconn.h"

namespace ws {
namespace {

// Counts the results of sends made at once, so that a round of writes costs
// one write deadline however many peers are dead.
class Results {
 public:
  // Every slot starts as false, so a send that has not settled when the wait gives up reads as
  // failed. With n = 0 nothing is left to count and a wait returns at once.
  explicit Results(std::size_t n) : ok_(n, false), left_(n) {}

  // The callback holds a bare `this`. Callers therefore wrap it in a lambda that owns the shared
  // Results, which keeps the object alive for a result that arrives after the wait has ended.
  SendDone For(std::size_t i) {
    return [this, i](bool ok) {
      std::lock_guard lock(mu_);
      ok_[i] = ok;
      if (--left_ == 0) cv_.notify_all();
    };
  }
  // Settles one slot without a result. In sendAll its flag stays false, so a record without a
  // connection is treated like a failed write; GoAway uses it merely to count ends.
  void Skip() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  // Every send settles within the connection's write deadline; the wait's own
  // bound is only a backstop.
  const std::vector<bool>& Wait() { return WaitFor(std::chrono::minutes(2)); }
  const std::vector<bool>& WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return left_ == 0; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> ok_;
  std::size_t left_;
};

// Tells a replaced connection without waiting for the write; it is closed
// when that write fails.
void tellOrClose(const std::shared_ptr<web::WsConn>& conn, Frame frame) {
  conn->Send(std::move(frame), [conn](bool ok) {
    if (!ok) conn->Close();
  });
}

// Blocks the calling thread until the write settles or the backstop passes, so it must not be
// called with a registry lock held.
bool sendAndWait(const std::shared_ptr<web::WsConn>& conn, const Frame& frame) {
  auto results = std::make_shared<Results>(1);
  conn->Send(frame, [results](bool ok) { results->For(0)(ok); });
  return results->Wait()[0];
}

// Sends to every connection and waits for all results.
std::vector<bool> sendAll(const std::vector<std::shared_ptr<User>>& records,
                          const std::function<Frame(const User&)>& frame_of) {
  auto results = std::make_shared<Results>(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]->Conn) {
      results->Skip();
      continue;
    }
    records[i]->Conn->Send(frame_of(*records[i]), [results, i](bool ok) { results->For(i)(ok); });
  }
  return results->Wait();
}

}  // namespace

// Changes the caller's counter in place, so the caller must hold the lock that guards it. Starting
// from 0, three calls return kAnswer and leave 1, 2 and 3; the fourth returns kHandOff and leaves
// 4; later calls return kNone and leave it at 4.
AITurn TakeAITurn(int& cycle) {
  if (cycle < kAIAnswersPerConnection) {
    ++cycle;
    return AITurn::kAnswer;
  }
  if (cycle == kAIAnswersPerConnection) {
    cycle = kAIHandedOver;
    return AITurn::kHandOff;
  }
  return AITurn::kNone;
}

// With three answers reserved and one failed, 3 becomes 2 and the next message can reserve again.
// At 4 nothing changes, otherwise the hand-off would be given a second time; at 0 there is nothing
// to give back.
void GiveBackAIAnswer(int& cycle) {
  if (cycle > 0 && cycle <= kAIAnswersPerConnection) --cycle;
}

// Reads fields that change under visitor_mu_, so call it with that lock held. A record without a
// connection gets ConnId 0.
VisitorView ViewOf(const User& r) {
  return VisitorView{r.Name, r.Id, r.Avator, r.To_id, r.UpdateTime, r.AIAnswerCycle, r.Conn ? r.Conn->Id() : 0};
}

// Returns shared ownership, so the record and its connection stay usable after unlocking even if
// the entry is erased or replaced meanwhile.
std::shared_ptr<User> LocalHub::findKefu(const std::string& name) {
  std::lock_guard lock(kefu_mu_);
  auto it = kefus_.find(name);
  return it == kefus_.end() ? nullptr : it->second;
}

std::shared_ptr<User> LocalHub::findVisitor(const std::string& id) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  return it == visitors_.end() ? nullptr : it->second;
}

void LocalHub::AddKefu(std::shared_ptr<User> record, Frame close_frame) {
  std::shared_ptr<User> old;
  {
    // In before the old tab is told, as for visitors: whoever comes last
    // holds the entry, and each tab it displaced is told by its displacer.
    std::lock_guard lock(kefu_mu_);
    // For a new name operator[] creates an empty pointer, so `old` is null and nobody is told.
    // `record` is copied in, not moved, because it is compared with the old one below.
    old = std::exchange(kefus_[record->Id], record);
  }
  if (!old || !old->Conn || old->Conn == record->Conn) return;
  // The old tab is told to close; it stays open unless that write fails.
  tellOrClose(old->Conn, std::move(close_frame));
}

bool LocalHub::RemoveKefuIfConn(const std::string& name, const web::WsConn* conn) {
  std::lock_guard lock(kefu_mu_);
  auto it = kefus_.find(name);
  if (it == kefus_.end() || it->second->Conn.get() != conn) return false;
  kefus_.erase(it);
  return true;
}

// Pairs each agent with its connection's id, so that a caller can later name that exact connection
// to DropKefu; 0 stands for a record without one.
std::vector<std::pair<std::string, std::uint64_t>> LocalHub::KefuConns() {
  std::lock_guard lock(kefu_mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(kefus_.size());
  for (const auto& [name, record] : kefus_) out.emplace_back(name, record->Conn ? record->Conn->Id() : 0);
  return out;
}

bool LocalHub::HasKefu(const std::string& name) {
  std::lock_guard lock(kefu_mu_);
  return kefus_.count(name) != 0;
}

std::vector<std::string> LocalHub::KefuNames() {
  std::lock_guard lock(kefu_mu_);
  std::vector<std::string> names;
  names.reserve(kefus_.size());
  for (const auto& [name, record] : kefus_) names.push_back(name);
  return names;
}

std::vector<bool> LocalHub::KefusOnline(const std::vector<std::string>& names) {
  std::lock_guard lock(kefu_mu_);
  std::vector<bool> online;
  online.reserve(names.size());
  for (const std::string& name : names) online.push_back(kefus_.count(name) != 0);
  return online;
}

bool LocalHub::SendToKefu(const std::string& name, Frame frame, SendDone done) {
  auto record = findKefu(name);
  if (!record || !record->Conn) return false;
  // The lock is already released here. If the agent reconnects between look-up and send, the frame
  // goes to the connection that was found, and true only means it was queued there.
  record->Conn->Send(std::move(frame), std::move(done));
  return true;
}

void LocalHub::PingKefus(Frame frame, const std::function<void(const std::string&)>& failed) {
  PingKefuConns(std::move(frame), [&](const std::string& name, std::uint64_t) { failed(name); });
}

void LocalHub::PingKefuConns(Frame frame, const std::function<void(const std::string&, std::uint64_t)>& failed) {
  // The round works on a copy of the list, because waiting for the writes under kefu_mu_ would
  // block every agent look-up and registration.
  std::vector<std::shared_ptr<User>> records;
  {
    std::lock_guard lock(kefu_mu_);
    for (const auto& [name, record] : kefus_) records.push_back(record);
  }
  auto ok = sendAll(records, [&](const User&) { return frame; });
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (ok[i]) continue;
    {
      std::lock_guard lock(kefu_mu_);
      auto it = kefus_.find(records[i]->Id);
      // Comparing record pointers rather than names keeps a tab that registered during the round
      // from being removed for its predecessor's failure.
      if (it == kefus_.end() || it->second != records[i]) continue;  // replaced meanwhile
      kefus_.erase(it);
    }
    // Called without the lock, so the callback may use the hub itself.
    failed(records[i]->Id, records[i]->Conn ? records[i]->Conn->Id() : 0);
  }
}

void LocalHub::AddVisitor(std::shared_ptr<User> record, Frame close_frame) {
  AddVisitor(std::move(record), std::move(close_frame), {});
}

void LocalHub::AddVisitor(std::shared_ptr<User> record, Frame close_frame, KeptIdleTime kept) {
  // Read before the record is published, while no other thread can change it through the registry.
  // It later shows whether a message has arrived on the new connection.
  const Clock::time_point opened = record->UpdateTime;
  std::shared_ptr<User> old;
  {
    // The new record goes in before the old connection is told: when that
    // write fails the old connection ends at once, and its end must find
    // nothing of its own to remove (no "userOffline", no status 0).
    std::lock_guard lock(visitor_mu_);
    old = std::exchange(visitors_[record->Id], record);
  }
  if (!old || !old->Conn || old->Conn == record->Conn) return;
  // Not waited for: the new connection's handshake must not wait on a page that hangs.
  old->Conn->Send(std::move(close_frame), [this, record, old, opened, kept = std::move(kept)](bool ok) {
    if (ok) return;
    old->Conn->Close();
    VisitorView view;
    {
      std::lock_guard lock(visitor_mu_);
      // The idle time goes on counting from the dead connection's last
      // activity, unless the new connection has been active since.
      if (record->UpdateTime != opened) return;
      // If the old connection was last active at 10:00 and the new one opened at 10:05, the new
      // record goes back to 10:00 and idles out from there. A message at 10:06 would have changed
      // UpdateTime, and the return above keeps that time.
      record->UpdateTime = old->UpdateTime;
      view = ViewOf(*record);
    }
    if (kept) kept(view);
  });
}

std::optional<VisitorView> LocalHub::RemoveVisitorIfConn(const std::string& id, const web::WsConn* conn) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  if (it == visitors_.end() || it->second->Conn.get() != conn) return std::nullopt;
  VisitorView view = ViewOf(*it->second);
  visitors_.erase(it);
  return view;
}

std::optional<VisitorView> LocalHub::FindVisitor(const std::string& id) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  if (it == visitors_.end()) return std::nullopt;
  return ViewOf(*it->second);
}

std::optional<MessageTurn> LocalHub::TouchVisitorForMessage(const std::string& id, bool ai_wanted) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  if (it == visitors_.end()) return std::nullopt;
  User& r = *it->second;
  r.UpdateTime = Clock::now();
  // The turn is taken before the view is built, so the returned AIAnswerCycle already counts this
  // message: the first one that wants the AI sees 1.
  const AITurn turn = ai_wanted ? TakeAITurn(r.AIAnswerCycle) : AITurn::kNone;
  return MessageTurn{ViewOf(r), turn};
}

void LocalHub::ReleaseAIAnswer(const std::string& id, std::uint64_t conn_id) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  // A reconnected visitor has a new record with its own count. Without the id check, a late
  // failure from the old connection would lower that count and grant an extra answer.
  if (it == visitors_.end() || !it->second->Conn || it->second->Conn->Id() != conn_id) return;
  GiveBackAIAnswer(it->second->AIAnswerCycle);
}

void LocalHub::SetVisitorKefu(const std::string& id, const std::string& to_id) {
  std::lock_guard lock(visitor_mu_);
  if (auto it = visitors_.find(id); it != visitors_.end()) it->second->To_id = to_id;
}

bool LocalHub::SendToVisitor(const std::string& id, Frame frame, SendDone done) {
  auto record = findVisitor(id);
  if (!record || !record->Conn) return false;
  record->Conn->Send(std::move(frame), std::move(done));
  return true;
}

std::optional<VisitorView> LocalHub::CloseVisitor(const std::string& id, Frame frame, ClosedDone done) {
  std::shared_ptr<User> record;
  VisitorView view;
  {
    // Out before the frame is written: the end of the connection then finds
    // nothing of its own to remove, and a second close finds nobody.
    std::lock_guard lock(visitor_mu_);
    auto it = visitors_.find(id);
    if (it == visitors_.end()) return std::nullopt;
    record = it->second;
    view = ViewOf(*record);
    visitors_.erase(it);
  }
  // Without a connection there is nothing to write, so `done` runs right here on the caller's
  // thread and reports a failed write.
  if (!record->Conn) {
    if (done) done(view, false);
    return view;
  }
  SendDone sent;
  if (done) sent = [view, done = std::move(done)](bool ok) { done(view, ok); };
  // The close follows the queued frame, or ends the connection when its write fails.
  record->Conn->Send(std::move(frame), std::move(sent));
  record->Conn->Close();
  return view;
}

void LocalHub::BroadcastVisitors(Frame frame, std::function<void()> all_done) {
  std::vector<std::shared_ptr<User>> records;
  {
    std::lock_guard lock(visitor_mu_);
    records.reserve(visitors_.size());
    for (const auto& [id, record] : visitors_) {
      if (record->Conn) records.push_back(record);
    }
  }
  if (records.empty()) {
    if (all_done) all_done();
    return;
  }
  // The counter holds the full number before the first send, since a write may settle while the
  // loop is still running. fetch_sub returns the value before subtracting: with three visitors the
  // callbacks see 3, 2 and 1, and the one that sees 1 runs all_done.
  auto left = std::make_shared<std::atomic<std::size_t>>(records.size());
  auto finished = std::make_shared<std::function<void()>>(std::move(all_done));
  for (const auto& record : records) {
    record->Conn->Send(frame, [left, finished](bool) {
      if (left->fetch_sub(1) == 1 && *finished) (*finished)();
    });
  }
}

void LocalHub::ExpireIdle(Clock::duration limit, const std::function<Frame(const std::string&)>& make_frame,
                          const std::function<void(const VisitorView&, bool)>& told) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<User>> idle;
  std::vector<VisitorView> views;
  {
    std::lock_guard lock(visitor_mu_);
    for (const auto& [id, record] : visitors_) {
      if (now - record->UpdateTime >= limit) {
        idle.push_back(record);
        // Taken at the same moment as the record, so `told` later reports the visitor as it was
        // when found idle, even if it changed during the writes.
        views.push_back(ViewOf(*record));
      }
    }
  }
  auto ok = sendAll(idle, [&](const User& r) { return make_frame(r.Id); });
  for (std::size_t i = 0; i < idle.size(); ++i) {
    // Only a failed write closes the connection and removes the entry here. A visitor that was
    // told stays registered until its connection ends or another call removes it.
    if (!ok[i]) {
      if (idle[i]->Conn) idle[i]->Conn->Close();
      std::lock_guard lock(visitor_mu_);
      auto it = visitors_.find(idle[i]->Id);
      if (it != visitors_.end() && it->second == idle[i]) visitors_.erase(it);
    }
    // The lock above ends with its block, so `told` may call back into the hub.
    told(views[i], ok[i]);
  }
}

std::vector<VisitorView> LocalHub::Visitors() {
  std::lock_guard lock(visitor_mu_);
  std::vector<VisitorView> views;
  views.reserve(visitors_.size());
  for (const auto& [id, record] : visitors_) views.push_back(ViewOf(*record));
  return views;
}

// A walk of the registry that copies only the agent's records: a copy of
// every record is what made the whole list cost the size of the service.
std::vector<VisitorView> LocalHub::VisitorsOfKefu(const std::string& name) {
  std::lock_guard lock(visitor_mu_);
  std::vector<VisitorView> views;
  for (const auto& [id, record] : visitors_) {
    if (record->To_id == name) views.push_back(ViewOf(*record));
  }
  return views;
}

bool LocalHub::HasVisitor(const std::string& id) {
  std::lock_guard lock(visitor_mu_);
  return visitors_.count(id) != 0;
}

// Keeps the order of `ids` and any duplicates. One lock covers the whole list, so all answers
// describe the same moment.
std::vector<std::string> LocalHub::Unheld(const std::vector<std::string>& ids) {
  std::lock_guard lock(visitor_mu_);
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (!visitors_.count(id)) out.push_back(id);
  }
  return out;
}

// `change` runs with visitor_mu_ held, so it must be short and must not call a hub method that
// takes that lock. False means that the visitor is gone or holds another connection.
bool LocalHub::ChangeVisitor(const std::string& id, std::uint64_t conn_id, const std::function<void(User&)>& change) {
  std::lock_guard lock(visitor_mu_);
  auto it = visitors_.find(id);
  if (it == visitors_.end() || !it->second->Conn || it->second->Conn->Id() != conn_id) return false;
  change(*it->second);
  return true;
}

bool LocalHub::DropKefu(const std::string& name, std::uint64_t conn_id, Frame close_frame) {
  std::shared_ptr<User> old;
  {
    std::lock_guard lock(kefu_mu_);
    auto it = kefus_.find(name);
    // A conn_id of 0 matches whatever entry is there, even one without a connection; any other
    // value must match the current connection, so a late request cannot drop a newer tab.
    if (it == kefus_.end() || (conn_id != 0 && (!it->second->Conn || it->second->Conn->Id() != conn_id))) return false;
    old = it->second;
    kefus_.erase(it);
  }
  // The entry is already out, so the name is free for a new tab while this thread waits for the
  // write.
  if (old->Conn && !sendAndWait(old->Conn, close_frame)) old->Conn->Close();
  return true;
}

bool LocalHub::DropVisitor(const std::string& id, std::uint64_t conn_id, Frame close_frame) {
  std::shared_ptr<User> old;
  {
    std::lock_guard lock(visitor_mu_);
    auto it = visitors_.find(id);
    // Unlike DropKefu, an entry without a connection is left in place even for conn_id 0, so
    // old->Conn can be used below without a check.
    if (it == visitors_.end() || !it->second->Conn || (conn_id != 0 && it->second->Conn->Id() != conn_id)) return false;
    old = it->second;
    visitors_.erase(it);
  }
  if (!sendAndWait(old->Conn, close_frame)) old->Conn->Close();
  return true;
}

std::size_t LocalHub::VisitorCount() {
  std::lock_guard lock(visitor_mu_);
  return visitors_.size();
}

HeldCounts LocalHub::HeldHere() {
  // The two locks are taken one after the other, not together, so the counts may belong to
  // slightly different moments.
  HeldCounts held;
  {
    std::lock_guard lock(kefu_mu_);
    held.agents = kefus_.size();
  }
  std::lock_guard lock(visitor_mu_);
  held.visitors = visitors_.size();
  return held;
}

std::size_t LocalHub::GoAway(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<web::WsConn>> conns;
  {
    std::lock_guard lock(kefu_mu_);
    for (auto& [name, record] : kefus_) conns.push_back(record->Conn);
    // Emptied before any connection is closed, so that the end handlers find no entry of their own
    // and report no visitor as offline.
    kefus_.clear();
  }
  {
    std::lock_guard lock(visitor_mu_);
    for (auto& [id, record] : visitors_) conns.push_back(record->Conn);
    visitors_.clear();
  }
  // Dropped before the count is fixed, since an empty pointer would never report an end and the
  // wait would run to its limit.
  std::erase(conns, nullptr);
  auto ends = std::make_shared<Results>(conns.size());
  for (const auto& conn : conns) {
    // Subscribed before the close, so that an end that follows at once is counted. The lambda
    // shares ownership of `ends`, because a connection may end after the wait has given up.
    conn->OnEnded([ends] { ends->Skip(); });
    conn->CloseGoingAway();
  }
  ends->WaitFor(limit);
  // Counts the connections told to close, including those that had not ended within the limit.
  return conns.size();
}

Frame MakeSharedFrame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace ws
