// The hub's handling of the frames browsers send.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/hub_fakes.h"
#include "support/test_app.h"
#include "tools/limits.h"
#include "ws/frame_handling.h"
#include "ws/hub.h"
#include "ws/protocol.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;

// Sender for frames whose handling needs no registered visitor, such as pings; this id is never
// added to a hub here.
const ws::FrameSender kVisitor{ws::FrameSender::Kind::Visitor, "fh-visitor"};

// Hands `frame` to the connection's handler and waits until it lets the
// connection read on.
ws::FrameParts partsOf(testsupport::TestApp& parts) { return {parts.hub, parts.limiter, parts.app.log}; }

// Waiting for the resume makes handling look synchronous, so a caller can check Frames() directly
// afterwards. The ASSERT leaves only this helper: after a timeout the calling test still runs on.
void HandleFrame(testsupport::TestApp& parts, const std::shared_ptr<FakeConn>& conn, const std::string& frame,
                 const ws::FrameSender& sender = kVisitor) {
  // Takes exactly one resume, since a second set_value would throw std::future_error.
  std::promise<void> resumed;
  auto f = resumed.get_future();
  ws::FrameHandler(partsOf(parts), conn, sender)(frame, [&] { resumed.set_value(); });
  // Ignored and malformed frames must resume as well, or their connection would stay paused for
  // good.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the connection was never resumed: " << frame;
}

TEST(HubFrameHandling, APingIsAnsweredOnlyWithATypeAndANonNullData) {
  testsupport::TestApp parts;
  const std::string pong = R"({"type":"pong","data":null})";
  struct Case {
    std::string frame;
    bool answered;
  };
  // An empty string, 0 and {} all count as data, while null and a missing key do not. The type
  // must be the exact lowercase string, and the whole frame must be one JSON object, so text after
  // the closing brace spoils it.
  const Case cases[] = {
      {R"({"type":"ping","data":""})", true},
      {R"({"data":0,"type":"ping"})", true},
      {R"({"type":"ping","data":{}})", true},
      {R"({"type":"ping"})", false},
      {R"({"type":"ping","data":null})", false},
      {R"({"type":null,"data":""})", false},
      {R"({"type":7,"data":""})", false},
      {R"({"type":["ping"],"data":""})", false},
      {R"({"type":"PING","data":""})", false},
      {R"({"type":"ping","data":""} trailing)", false},
      {R"(["ping",""])", false},
      {"", false},
      {"\"ping\"", false},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, so that Frames() holds nothing from an earlier one.
    auto conn = std::make_shared<FakeConn>();
    HandleFrame(parts, conn, c.frame);
    EXPECT_EQ(conn->Frames(), c.answered ? std::vector<std::string>{pong} : std::vector<std::string>{})
        << c.frame;
  }
}

// The hub's record and the caller share the returned connection, so its Frames() shows what the
// hub relayed to this agent.
std::shared_ptr<FakeConn> registerAgent(ws::Hub& hub, const std::string& name) {
  auto agent = std::make_shared<FakeConn>();
  auto record = std::make_shared<ws::User>();
  record->Conn = agent;
  record->Id = name;
  hub.AddKefu(record, ws::MakeSharedFrame(ws::TextFrame("close", record->Id)));
  return agent;
}

// The agent is given by name only and need not be registered, which the "nobody" case below relies
// on.
std::shared_ptr<FakeConn> registerVisitor(ws::Hub& hub, const std::string& id, const std::string& agent) {
  auto conn = std::make_shared<FakeConn>();
  hub.AddVisitor(testsupport::VisitorRecord(id, conn, agent), ws::MakeSharedFrame(ws::TextFrame("close", id)));
  return conn;
}

// Frames are compared as text, so key order and spacing matter here. The ids are pasted in without
// JSON escaping and must contain no quotes or backslashes.
std::string typingOf(const std::string& visitor, const std::string& agent) {
  return R"({"type":"inputing","data":{"from":")" + visitor + R"(","to":")" + agent + R"("}})";
}

TEST(HubFrameHandling, InputingGoesToTheSendersOwnAgentNamingTheSenderWhileUnderTheLimit) {
  testsupport::TestApp parts;
  auto agent = registerAgent(parts.hub, "frames-agent");
  auto other_agent = registerAgent(parts.hub, "frames-other-agent");
  auto v1 = registerVisitor(parts.hub, "fh-v1", "frames-agent");
  auto v2 = registerVisitor(parts.hub, "fh-v2", "frames-agent");
  const ws::FrameSender as_v1{ws::FrameSender::Kind::Visitor, "fh-v1"};
  const ws::FrameSender as_v2{ws::FrameSender::Kind::Visitor, "fh-v2"};

  // Whatever the page names as sender and receiver, the signal names the
  // connection's visitor and goes to that visitor's agent; the limit allows
  // one counted frame per visitor and window after the first.
  const std::string forged = R"({ "data": {"to":"frames-other-agent", "from":"fh-v2", "x":"<b>"}, "type":"inputing" })";
  // Four frames go in and two come out: the first, then the one counted frame. The other two are
  // dropped but still resume the connection.
  for (int i = 0; i < 4; ++i) HandleFrame(parts, v1, forged, as_v1);
  // An empty data object is enough, because both names come from the connection. fh-v2 has a share
  // of its own, so fh-v1 having used up its share does not matter.
  HandleFrame(parts, v2, R"({"type":"inputing","data":{}})", as_v2);
  const std::string from_v1 = typingOf("fh-v1", "frames-agent");
  // The order is certain because each HandleFrame returned before the next frame was handed over.
  EXPECT_EQ(agent->Frames(), (std::vector<std::string>{from_v1, from_v1, typingOf("fh-v2", "frames-agent")}));
  EXPECT_TRUE(other_agent->Frames().empty()) << "relayed to the agent the frame named";

  // Dropped: an agent's frame, one over 1 KiB, shapes the hub cannot use, and
  // the frame of a visitor who holds no registered connection.
  auto unregistered = std::make_shared<FakeConn>();
  auto agent_conn = std::make_shared<FakeConn>();
  HandleFrame(parts, agent_conn, R"({"type":"inputing","data":{"from":"fh-v3","to":"frames-agent"}})",
              {ws::FrameSender::Kind::Agent, "frames-agent"});
  auto v3 = registerVisitor(parts.hub, "fh-v3", "frames-agent");
  const ws::FrameSender as_v3{ws::FrameSender::Kind::Visitor, "fh-v3"};
  // The JSON around the padding takes 37 bytes, so this frame has 1037, just over 1024. The later
  // one with 900 has 937 and passes.
  HandleFrame(parts, v3, R"({"type":"inputing","data":{"pad":")" + std::string(1000, 'x') + R"("}})", as_v3);
  for (const char* odd : {R"({"type":"inputing","data":"fh-v3"})", R"({"type":"inputing","data":["fh-v3"]})"}) {
    HandleFrame(parts, v3, odd, as_v3);
  }
  HandleFrame(parts, unregistered, R"({"type":"inputing","data":{}})", {ws::FrameSender::Kind::Visitor, "fh-nobody"});
  // Still the two from fh-v1 and one from fh-v2.
  EXPECT_EQ(agent->Frames().size(), 3u);
  // None of them spent fh-v3's share: its first usable frame passes.
  HandleFrame(parts, v3, R"({"type":"inputing","data":{"pad":")" + std::string(900, 'x') + R"("}})", as_v3);
  EXPECT_EQ(agent->Frames().back(), typingOf("fh-v3", "frames-agent"));
  // Typing signals are never echoed or answered to the sender, whether relayed or dropped.
  for (const auto& conn : {v1, v2, v3, unregistered, agent_conn}) EXPECT_TRUE(conn->Frames().empty());
  // An agent who is not connected is no error.
  auto v7 = registerVisitor(parts.hub, "fh-v7", "nobody");
  // HandleFrame also checks that the visitor's connection reads on although nobody received the
  // signal.
  EXPECT_NO_THROW(HandleFrame(parts, v7, typingOf("fh-v7", "nobody"), {ws::FrameSender::Kind::Visitor, "fh-v7"}));
}

// A limiter that answers only when the test lets it, as a Redis that is slow.
class HeldLimiter final : public tools::LimitStore {
 public:
  // Blocks its calling thread with no time limit until Release, then allows the frame. The handler
  // must therefore call it away from the thread that delivered the frame: here that is the test's
  // own thread, which would never get to Release.
  std::optional<bool> Take(const std::string&, unsigned, std::int64_t, std::int64_t) override {
    std::unique_lock lock(mu_);
    asked_ = true;
    cv_.notify_all();
    // Both flags stay set once raised, so a notification sent before the other side waits is not
    // lost.
    cv_.wait(lock, [this] { return released_; });
    return true;
  }
  void AwaitAsked() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [this] { return asked_; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool released_ = false;
};

TEST(HubFrameHandling, AWaitingLimiterHoldsOnlyTheConnectionWhoseFrameAskedIt) {
  testsupport::TestApp parts;
  auto agent = registerAgent(parts.hub, "frames-slow-agent");
  auto limiter = std::make_unique<HeldLimiter>();
  // Taken before the move, because parts.limiter owns the store afterwards and the test still has
  // to steer it.
  HeldLimiter& held = *limiter;
  parts.limiter.ShareThrough(std::move(limiter));

  auto typing = registerVisitor(parts.hub, "fh-slow", "frames-slow-agent");
  std::promise<void> typing_resumed;
  auto resumed = typing_resumed.get_future();
  const std::string inputing = R"({"type":"inputing","data":{"from":"fh-slow","to":"frames-slow-agent"}})";
  // Called directly, since HandleFrame would wait for a resume that cannot come before Release.
  ws::FrameHandler(partsOf(parts), typing, {ws::FrameSender::Kind::Visitor, "fh-slow"})(
      inputing, [&] { typing_resumed.set_value(); });
  // From here on the typing frame is known to be stuck inside Take, so the ping below really
  // overlaps it.
  held.AwaitAsked();

  // Another connection's ping is answered, and it reads on, meanwhile.
  auto pinging = std::make_shared<FakeConn>();
  HandleFrame(parts, pinging, R"({"type":"ping","data":""})");
  EXPECT_EQ(pinging->Frames(), std::vector<std::string>{R"({"type":"pong","data":null})"});
  // A timeout is the passing result: the typing connection must stay paused while its limiter is
  // undecided.
  EXPECT_EQ(resumed.wait_for(100ms), std::future_status::timeout) << "read on before its frame was handled";

  held.Release();
  EXPECT_EQ(resumed.wait_for(5s), std::future_status::ready);
  // Read only after the resume, by which time the relayed signal must already have reached the
  // agent.
  EXPECT_EQ(agent->Frames(), std::vector<std::string>{typingOf("fh-slow", "frames-slow-agent")});
}

}  // namespace
