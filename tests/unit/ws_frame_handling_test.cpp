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

const ws::FrameSender kVisitor{ws::FrameSender::Kind::Visitor, "fh-visitor"};

// Hands `frame` to the connection's handler and waits until it lets the
// connection read on.
ws::FrameParts partsOf(testsupport::TestApp& parts) { return {parts.hub, parts.limiter, parts.app.log}; }

void HandleFrame(testsupport::TestApp& parts, const std::shared_ptr<FakeConn>& conn, const std::string& frame,
                 const ws::FrameSender& sender = kVisitor) {
  std::promise<void> resumed;
  auto f = resumed.get_future();
  ws::FrameHandler(partsOf(parts), conn, sender)(frame, [&] { resumed.set_value(); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the connection was never resumed: " << frame;
}

TEST(HubFrameHandling, APingIsAnsweredOnlyWithATypeAndANonNullData) {
  testsupport::TestApp parts;
  const std::string pong = R"({"type":"pong","data":null})";
  struct Case {
    std::string frame;
    bool answered;
  };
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
    auto conn = std::make_shared<FakeConn>();
    HandleFrame(parts, conn, c.frame);
    EXPECT_EQ(conn->Frames(), c.answered ? std::vector<std::string>{pong} : std::vector<std::string>{})
        << c.frame;
  }
}

std::shared_ptr<FakeConn> registerAgent(ws::Hub& hub, const std::string& name) {
  auto agent = std::make_shared<FakeConn>();
  auto record = std::make_shared<ws::User>();
  record->Conn = agent;
  record->Id = name;
  hub.AddKefu(record, ws::MakeSharedFrame(ws::TextFrame("close", record->Id)));
  return agent;
}

TEST(HubFrameHandling, InputingGoesToItsAgentAsReceivedWhileTheSenderIsUnderTheLimit) {
  testsupport::TestApp parts;
  auto agent = registerAgent(parts.hub, "frames-agent");
  auto visitor = std::make_shared<FakeConn>();

  // Spacing and member order stay as the browser wrote them.
  const std::string from_v1 = R"({ "data": {"to":"frames-agent", "from":"fh-v1"}, "type":"inputing" })";
  const std::string from_v2 = R"({"type":"inputing","data":{"from":"fh-v2","to":"frames-agent","x":[1]}})";
  // The limit allows one counted frame per sender and window after the first.
  const ws::FrameSender v1{ws::FrameSender::Kind::Visitor, "fh-v1"};
  const ws::FrameSender v2{ws::FrameSender::Kind::Visitor, "fh-v2"};
  for (int i = 0; i < 4; ++i) HandleFrame(parts, visitor, from_v1, v1);
  HandleFrame(parts, visitor, from_v2, v2);
  EXPECT_EQ(agent->Frames(), (std::vector<std::string>{from_v1, from_v1, from_v2}));

  // Only a visitor types, and only as itself.
  HandleFrame(parts, visitor, R"({"type":"inputing","data":{"from":"fh-v8","to":"frames-agent"}})", v1);
  HandleFrame(parts, visitor, R"({"type":"inputing","data":{"from":"frames-other","to":"frames-agent"}})",
              {ws::FrameSender::Kind::Agent, "frames-other"});
  EXPECT_EQ(agent->Frames().size(), 3u) << "a frame naming another sender, or an agent's, was forwarded";

  // Shapes the hub cannot use are dropped without an answer.
  for (const char* odd : {
           R"({"type":"inputing","data":"fh-v3"})",
           R"({"type":"inputing","data":{"from":3,"to":"frames-agent"}})",
           R"({"type":"inputing","data":{"from":"fh-v4"}})",
           R"({"type":"inputing","data":{"from":"fh-v5","to":null}})",
           R"({"type":"inputing","data":["fh-v6","frames-agent"]})",
       }) {
    EXPECT_NO_THROW(HandleFrame(parts, visitor, odd)) << odd;
  }
  EXPECT_EQ(agent->Frames().size(), 3u);
  EXPECT_TRUE(visitor->Frames().empty());
  // An agent who is not connected is no error.
  EXPECT_NO_THROW(HandleFrame(parts, visitor, R"({"type":"inputing","data":{"from":"fh-v7","to":"nobody"}})"));
}

// A limiter that answers only when the test lets it, as a Redis that is slow.
class HeldLimiter final : public tools::LimitStore {
 public:
  std::optional<bool> Take(const std::string&, unsigned, std::int64_t, std::int64_t) override {
    std::unique_lock lock(mu_);
    asked_ = true;
    cv_.notify_all();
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
  HeldLimiter& held = *limiter;
  parts.limiter.ShareThrough(std::move(limiter));

  auto typing = std::make_shared<FakeConn>();
  std::promise<void> typing_resumed;
  auto resumed = typing_resumed.get_future();
  const std::string inputing = R"({"type":"inputing","data":{"from":"fh-slow","to":"frames-slow-agent"}})";
  ws::FrameHandler(partsOf(parts), typing, {ws::FrameSender::Kind::Visitor, "fh-slow"})(
      inputing, [&] { typing_resumed.set_value(); });
  held.AwaitAsked();

  // Another connection's ping is answered, and it reads on, meanwhile.
  auto pinging = std::make_shared<FakeConn>();
  HandleFrame(parts, pinging, R"({"type":"ping","data":""})");
  EXPECT_EQ(pinging->Frames(), std::vector<std::string>{R"({"type":"pong","data":null})"});
  EXPECT_EQ(resumed.wait_for(100ms), std::future_status::timeout) << "read on before its frame was handled";

  held.Release();
  EXPECT_EQ(resumed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(agent->Frames(), std::vector<std::string>{inputing});
}

}  // namespace
