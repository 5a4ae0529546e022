#include "ws/status_round.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hub_fakes.h"
#include "ws/local_hub.h"
#include "ws/protocol.h"

namespace {

using testsupport::FakeConn;

// The visitor table's status column, in memory.
struct Statuses {
  std::map<std::string, std::uint32_t> rows;
  // Runs before the store applies a write (id, status).
  std::function<void(const std::string&, std::uint32_t)> before_write;

  ws::VisitorStatusStore Store() {
    return {[this] {
              std::vector<std::string> ids;
              for (const auto& [id, status] : rows)
                if (status == 1) ids.push_back(id);
              return ids;
            },
            [this](const std::vector<std::string>& ids, std::uint32_t status) {
              for (const std::string& id : ids) {
                if (before_write) before_write(id, status);
                rows[id] = status;
              }
            }};
  }
};

struct StatusRound : ::testing::Test {
  ws::LocalHub hub;
  Statuses db;

  void connect(const std::string& id) {
    hub.AddVisitor(testsupport::VisitorRecord(id, std::make_shared<FakeConn>(), "agent", ws::Clock::now()),
                   ws::MakeSharedFrame(ws::TextFrame("close", id)));
  }
};

TEST_F(StatusRound, OnlyVisitorsNobodyHoldsGoOffline) {
  db.rows = {{"held", 1}, {"gone", 1}, {"also-gone", 1}, {"offline", 0}};
  connect("held");
  ws::CorrectVisitorStatuses(hub, db.Store());
  EXPECT_EQ(db.rows, (std::map<std::string, std::uint32_t>{{"held", 1}, {"gone", 0}, {"also-gone", 0}, {"offline", 0}}));
}

// A restarted server's first round meets visitors reconnecting: one connects
// after the round found it unheld, and its own status 1 reaches the table
// before the round's 0. Later rounds read only rows with status 1, so a 0
// left there would stay while the visitor is connected.
TEST_F(StatusRound, AVisitorConnectingDuringTheRoundStaysOnline) {
  db.rows = {{"back", 1}, {"gone", 1}};
  bool connected = false;
  db.before_write = [&](const std::string& id, std::uint32_t status) {
    if (id != "back" || status != 0 || connected) return;
    connected = true;
    connect("back");
    db.rows["back"] = 1;  // the connection's own write, landing first
  };
  ws::CorrectVisitorStatuses(hub, db.Store());
  ASSERT_TRUE(connected);
  EXPECT_EQ(db.rows["back"], 1u) << "a connected visitor was left stored offline";
  EXPECT_EQ(db.rows["gone"], 0u);
}

}  // namespace
