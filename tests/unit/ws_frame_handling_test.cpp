// The backend's handling of the frames browsers send.
#include "ws/frame_handling.h"

#include <gtest/gtest.h>

#include "support/hub_fakes.h"
#include "ws/hub.h"
#include "ws/protocol.h"

namespace {

using testsupport::FakeConn;

TEST(HubFrameHandling, APingIsAnsweredOnlyWithATypeAndANonNullData) {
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
    ws::HandleFrame({conn, c.frame});
    EXPECT_EQ(conn->Frames(), c.answered ? std::vector<std::string>{pong} : std::vector<std::string>{})
        << c.frame;
  }
}

TEST(HubFrameHandling, InputingGoesToItsAgentAsReceivedWhileTheSenderIsUnderTheLimit) {
  auto agent = std::make_shared<FakeConn>();
  auto record = std::make_shared<ws::User>();
  record->Conn = agent;
  record->Id = "frames-agent";
  ws::CurrentHub().AddKefu(record, ws::MakeSharedFrame(ws::TextFrame("close", record->Id)));
  auto visitor = std::make_shared<FakeConn>();

  // Spacing and member order stay as the browser wrote them.
  const std::string from_v1 = R"({ "data": {"to":"frames-agent", "from":"fh-v1"}, "type":"inputing" })";
  const std::string from_v2 = R"({"type":"inputing","data":{"from":"fh-v2","to":"frames-agent","x":[1]}})";
  // The limit allows one counted frame per sender and window after the first.
  for (int i = 0; i < 4; ++i) ws::HandleFrame({visitor, from_v1});
  ws::HandleFrame({visitor, from_v2});
  EXPECT_EQ(agent->Frames(), (std::vector<std::string>{from_v1, from_v1, from_v2}));

  // Shapes the backend cannot use are dropped without an answer.
  for (const char* odd : {
           R"({"type":"inputing","data":"fh-v3"})",
           R"({"type":"inputing","data":{"from":3,"to":"frames-agent"}})",
           R"({"type":"inputing","data":{"from":"fh-v4"}})",
           R"({"type":"inputing","data":{"from":"fh-v5","to":null}})",
           R"({"type":"inputing","data":["fh-v6","frames-agent"]})",
       }) {
    EXPECT_NO_THROW(ws::HandleFrame({visitor, odd})) << odd;
  }
  EXPECT_EQ(agent->Frames().size(), 3u);
  EXPECT_TRUE(visitor->Frames().empty());
  // An agent who is not connected is no error.
  EXPECT_NO_THROW(ws::HandleFrame({visitor, R"({"type":"inputing","data":{"from":"fh-v7","to":"nobody"}})"}));
}

}  // namespace
