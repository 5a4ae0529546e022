// The hub's frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ws/protocol.h"

TEST(HubFrames, EnvelopesKeepTypeFirstAndEscapeMarkup) {
  EXPECT_EQ(ws::NullFrame("pong"), R"({"type":"pong","data":null})");
  EXPECT_EQ(ws::TextFrame("notice", "<b>&"), R"({"type":"notice","data":"\u003cb\u003e\u0026"})");
  // Payloads built from tables are written with their keys in byte order.
  EXPECT_EQ(ws::ObjectFrame("userOffline", nlohmann::json{{"uid", "v1"}, {"name", "Ann"}}),
            R"({"type":"userOffline","data":{"name":"Ann","uid":"v1"}})");
  ws::ClientMessage m;
  m.Name = "客服";
  m.Id = "admin";
  m.Content = "<img src=x>";
  m.Time = ws::NowTime();
  const std::string frame = ws::MessageFrame(m);
  // A search back from position 0 can match nowhere else, so this tests the start of the frame;
  // unset fields are expected as empty strings, not left out.
  EXPECT_EQ(frame.rfind(R"({"type":"message","data":{"name":"客服","avator":"","id":"admin","visitor_id":"","group":"",)", 0), 0u)
      << frame;
  EXPECT_NE(frame.find(R"("content":"\u003cimg src=x\u003e","city":"","client_ip":"","refer":"","is_kefu":""}})"),
            std::string::npos)
      << frame;
  EXPECT_TRUE(std::regex_match(m.Time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}
