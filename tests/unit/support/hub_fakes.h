// Stand-ins for hub tests: a WebSocket connection that keeps what was written
// to it and can be made to fail its writes, and visitor records. Its end (at
// Close) tells its subscribers at once, on the closing thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/ended_event.h"
#include "web/wsconn.h"
#include "ws/hub.h"

namespace testsupport {

class FakeConn final : public web::WsConn {
 public:
  FakeConn() : id_(++next_id_) {}
  void Run(OnMessage) override {}
  void RunFrames(OnFrame) override {}
  void OnEnded(OnEnd subscriber) override { ended_.Subscribe(std::move(subscriber), inline_); }
  void Send(std::shared_ptr<const std::string> frame, SendDone done) override {
    bool ok;
    std::function<void()> on_failure;
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        held_.push_back(std::move(done));
        return;
      }
      ok = open_ && !failing_;
      if (ok) frames_.push_back(*frame);
      if (!ok) on_failure = on_failure_;
    }
    // What a real connection's end would do before the writer learns the result.
    if (on_failure) on_failure();
    if (done) done(ok);
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    ended_.Fire(inline_);
  }
  void CloseGoingAway() override {
    going_away_ = true;
    Close();
  }
  bool WentAway() const { return going_away_; }
  web::WsState State() const override {
    std::lock_guard lock(mu_);
    return open_ ? web::WsState::Open : web::WsState::Ended;
  }
  const std::string& RemoteIp() const override { return ip_; }
  std::uint64_t Id() const override { return id_; }

  std::vector<std::string> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  // Writes from now on neither finish nor fail until Settle, as to a page that hangs.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Ends the held writes with `ok`, on this thread.
  void Settle(bool ok) {
    std::vector<SendDone> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& done : held) {
      if (done) done(ok);
    }
  }
  // Runs `f` at each failed write, before the writer is told.
  void OnFailure(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_failure_ = std::move(f);
  }

 private:
  static inline std::atomic<std::uint64_t> next_id_{0};
  const std::uint64_t id_;
  const std::string ip_ = "127.0.0.1";
  mutable std::mutex mu_;
  bool open_ = true;
  std::atomic<bool> going_away_{false};
  bool failing_ = false;
  bool holding_ = false;
  std::vector<SendDone> held_;
  std::function<void()> on_failure_;
  std::vector<std::string> frames_;
  web::EndedEvent ended_;
  const web::EndedEvent::Runner inline_ = [](web::EndedEvent::Subscriber s) { s(); };
};

inline std::shared_ptr<ws::User> VisitorRecord(const std::string& id, std::shared_ptr<web::WsConn> conn,
                                               const std::string& to, ws::Clock::time_point at = ws::Clock::now()) {
  auto r = std::make_shared<ws::User>();
  r->Conn = std::move(conn);
  r->Id = id;
  r->Name = "name-" + id;
  r->Avator = "/a.png";
  r->To_id = to;
  r->UpdateTime = at;
  return r;
}

}  // namespace testsupport
