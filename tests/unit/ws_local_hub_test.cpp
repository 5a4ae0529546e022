/*
 * Drives ws::LocalHub through fake connections whose writes can fail or hang, and checks who holds
 * an entry after replacements, races, removals and a shutdown. A test registers a user together
 * with the frame meant for the connection being displaced, then lets the old connection take the
 * write, fail or end. The outcome is read from the entry, the recorded frames and whether the
 * connection is open. Removal matches id and connection together, so the late end of a displaced
 * connection must leave the newer entry alone. Further tests cover AI turns, visitors by agent and
 * agents' presence.
 */
#include "ws/local_hub.h"

#include <algorithm>
#include <barrier>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/hub_fakes.h"
#include "ws/protocol.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;

// The visitor-shaped record serves for agents too, with id as the agent's name. The time given
// here is the UpdateTime that the idle-time checks read back.
std::shared_ptr<ws::User> record(const std::string& id, std::shared_ptr<FakeConn> conn, ws::Clock::time_point at) {
  return testsupport::VisitorRecord(id, std::move(conn), "agent", at);
}

ws::Frame closeOf(const std::string& id) { return ws::MakeSharedFrame(ws::TextFrame("close", id)); }

struct Replacement : ::testing::Test {
  ws::LocalHub hub;
  std::shared_ptr<FakeConn> old_conn = std::make_shared<FakeConn>();
  std::shared_ptr<FakeConn> new_conn = std::make_shared<FakeConn>();
  // The two times lie 300 s apart, so an UpdateTime check can tell an idle time carried over from
  // the old connection from one that starts with the new.
  const ws::Clock::time_point opened_old = ws::Clock::now() - 300s;
  const ws::Clock::time_point opened_new = ws::Clock::now();

  // A missing visitor yields 0 instead of a dereference of an empty optional, so the expectation
  // can report it.
  std::uint64_t registeredConn(const std::string& id) {
    auto v = hub.FindVisitor(id);
    return v ? v->ConnId : 0;
  }
};

TEST_F(Replacement, ALiveOldConnectionIsToldAndStaysOpen) {
  hub.AddVisitor(record("v", old_conn, opened_old), closeOf("v"));
  hub.AddVisitor(record("v", new_conn, opened_new), closeOf("v"));

  EXPECT_EQ(old_conn->Frames(), std::vector<std::string>{R"({"type":"close","data":"v"})"});
  // The "close" was written, so the hub leaves the socket open and the new record keeps its own
  // time; a failed write changes both outcomes.
  EXPECT_TRUE(old_conn->IsOpen());
  EXPECT_EQ(registeredConn("v"), new_conn->Id());
  EXPECT_EQ(hub.FindVisitor("v")->UpdateTime, opened_new);
  // The old connection's end later removes nothing.
  EXPECT_FALSE(hub.RemoveVisitorIfConn("v", old_conn.get()));
  EXPECT_EQ(hub.VisitorCount(), 1u);
}

TEST_F(Replacement, ADeadOldConnectionIsClosedAndItsEndFindsNothingToRemove) {
  hub.AddVisitor(record("v", old_conn, opened_old), closeOf("v"));
  // Set after registration, so the failure is met by the "close" that the replacement sends.
  old_conn->Fail();
  // A failed write ends the connection at once: its end handler may run
  // before the replacement learns that the write failed.
  std::optional<std::optional<ws::VisitorView>> removed_by_end;
  // The outer optional tells whether the handler ran at all, the inner one what the removal
  // returned. The entry must already name new_conn when "close" is written, otherwise this call
  // would match old_conn and take the visitor out.
  old_conn->OnFailure([&] { removed_by_end = hub.RemoveVisitorIfConn("v", old_conn.get()); });

  hub.AddVisitor(record("v", new_conn, opened_new), closeOf("v"));

  ASSERT_TRUE(removed_by_end.has_value());
  EXPECT_FALSE(removed_by_end->has_value()) << "the end of the replaced connection removed the new entry";
  EXPECT_FALSE(old_conn->IsOpen());
  EXPECT_EQ(registeredConn("v"), new_conn->Id());
  EXPECT_EQ(hub.FindVisitor("v")->UpdateTime, opened_old) << "the idle time counts from the dead connection";
}

TEST_F(Replacement, ActivityOnTheNewConnectionDuringTheFailedCloseIsKept) {
  hub.AddVisitor(record("v", old_conn, opened_old), closeOf("v"));
  old_conn->Fail();
  std::optional<ws::VisitorView> touched;
  old_conn->OnFailure([&] {
    // Runs inside the failing write, between the registration of new_conn and the moment the hub
    // handles the failure. The touch renews UpdateTime, and false asks for no AI turn.
    if (auto turn = hub.TouchVisitorForMessage("v", false)) touched = turn->visitor;
  });

  hub.AddVisitor(record("v", new_conn, opened_new), closeOf("v"));

  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->ConnId, new_conn->Id());
  // The dead connection's time may be carried over only if the entry was not touched meanwhile.
  // Writing opened_old here would make a visitor who has just sent a message look 300 s idle.
  EXPECT_EQ(hub.FindVisitor("v")->UpdateTime, touched->UpdateTime);
}

TEST_F(Replacement, AReplacedConnectionThatHangsHoldsUpNoRegistration) {
  struct Case {
    const char* what;
    std::function<void(std::shared_ptr<FakeConn>, ws::Clock::time_point)> add;
  };
  // Visitors and agents go through the same steps; the lambdas hide which registration is called.
  const Case cases[] = {
      {"visitor", [&](auto conn, auto at) { hub.AddVisitor(record("v", conn, at), closeOf("v")); }},
      {"agent", [&](auto conn, auto at) { hub.AddKefu(record("agent", conn, at), closeOf("agent")); }},
  };
  // Outlives the loop for the checks after it: index 0 is the visitor's fresh connection, index 1
  // the agent's.
  std::vector<std::shared_ptr<FakeConn>> fresh_conns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hung = std::make_shared<FakeConn>();
    auto fresh = fresh_conns.emplace_back(std::make_shared<FakeConn>());
    c.add(hung, opened_old);
    hung->Hold();
    // The async policy forces a thread of its own; a deferred task would not start until waited
    // for, and wait_for would never report ready.
    auto added = std::async(std::launch::async, [&] { c.add(fresh, opened_new); });
    // The result is stored and checked after Settle. The future's destructor waits for the task,
    // so leaving the test here while a registration is stuck on the held write would hang it.
    const bool returned = added.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(hung->IsOpen()) << "closed before its write failed";
    // The write reaches its deadline.
    hung->Settle(false);
    added.wait();
    EXPECT_TRUE(returned) << "the registration waited for the hung page's write";
    EXPECT_FALSE(hung->IsOpen());
  }
  EXPECT_EQ(registeredConn("v"), fresh_conns[0]->Id());
  EXPECT_EQ(hub.FindVisitor("v")->UpdateTime, opened_old) << "the idle time counts from the dead connection";
  ASSERT_TRUE(hub.SendToKefu("agent", ws::MakeSharedFrame("x"), {}));
  EXPECT_EQ(fresh_conns[1]->Frames(), std::vector<std::string>{"x"});
}

TEST_F(Replacement, AgentTabsFollowTheSameRules) {
  hub.AddKefu(record("agent", old_conn, opened_old), closeOf("agent"));
  hub.AddKefu(record("agent", new_conn, opened_new), closeOf("agent"));
  EXPECT_EQ(old_conn->Frames(), std::vector<std::string>{R"({"type":"close","data":"agent"})"});
  EXPECT_TRUE(old_conn->IsOpen());

  auto third = std::make_shared<FakeConn>();
  new_conn->Fail();
  hub.AddKefu(record("agent", third, opened_new), closeOf("agent"));
  EXPECT_FALSE(new_conn->IsOpen());
  // Where a frame lands shows which connection the agent's entry names. That "x" is the sole frame
  // also shows that the third tab was not told to close.
  ASSERT_TRUE(hub.SendToKefu("agent", ws::MakeSharedFrame("x"), {}));
  EXPECT_EQ(third->Frames(), std::vector<std::string>{"x"});
}

// Sorting lets the tests compare sets of visitors without relying on the order in which the hub
// lists them.
std::vector<std::string> idsOf(const std::vector<ws::VisitorView>& views) {
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.Id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(OneAgentsView, VisitorsOfAnAgentFollowTransfersAndEnds) {
  ws::LocalHub hub;
  auto gone = std::make_shared<FakeConn>();
  // The first element names std::pair, which fixes the type of the whole list. The ids are
  // therefore C strings, and the conversion to std::string below makes the "v4" test compare text,
  // not pointers.
  for (const auto& [id, to] : {std::pair{"v1", "alice"}, {"v2", "bob"}, {"v3", "alice"}, {"v4", "alice"}}) {
    auto conn = std::string(id) == "v4" ? gone : std::make_shared<FakeConn>();
    hub.AddVisitor(testsupport::VisitorRecord(id, conn, to), closeOf(id));
  }
  EXPECT_EQ(idsOf(hub.VisitorsOfKefu("alice")), (std::vector<std::string>{"v1", "v3", "v4"}));
  // Alice starts with v1, v3 and v4; the transfer takes v3 and the removal v4, which leaves v1,
  // while bob goes from v2 to v2 and v3.
  hub.SetVisitorKefu("v3", "bob");
  ASSERT_TRUE(hub.RemoveVisitorIfConn("v4", gone.get()));
  auto alices = hub.VisitorsOfKefu("alice");
  ASSERT_EQ(alices.size(), 1u);
  EXPECT_EQ(alices[0].Id, "v1");
  EXPECT_EQ(alices[0].Name, "name-v1");
  EXPECT_EQ(alices[0].To_id, "alice");
  EXPECT_EQ(idsOf(hub.VisitorsOfKefu("bob")), (std::vector<std::string>{"v2", "v3"}));
  EXPECT_TRUE(hub.VisitorsOfKefu("Alice").empty()) << "names compare exactly";
  EXPECT_TRUE(hub.VisitorsOfKefu("").empty());
}

TEST(OneAgentsView, PresenceOfSeveralAgentsInTheirOrder) {
  ws::LocalHub hub;
  hub.AddKefu(record("alice", std::make_shared<FakeConn>(), ws::Clock::now()), closeOf("alice"));
  hub.AddKefu(record("carol", std::make_shared<FakeConn>(), ws::Clock::now()), closeOf("carol"));
  // Answers line up with the names by position and duplicates are kept: bob, asked for at 0 and 3,
  // is false in both places.
  EXPECT_EQ(hub.KefusOnline({"bob", "carol", "alice", "bob", "nobody"}),
            (std::vector<bool>{false, true, true, false, false}));
  EXPECT_TRUE(hub.KefusOnline({}).empty());
}

// Messages posted at once each take their own AI turn: however they
// interleave, three answers, one hand-off, the rest to the agent.
TEST(AITurns, ConcurrentMessagesNeverShareATurn) {
  for (int round = 0; round < 50; ++round) {
    // A new hub per round starts the visitor's AI count from zero, and repeating the race gives
    // the threads many chances to interleave differently.
    ws::LocalHub hub;
    auto conn = std::make_shared<FakeConn>();
    hub.AddVisitor(testsupport::VisitorRecord("v", conn, "agent"), ws::MakeSharedFrame("close"));
    std::atomic<int> answers{0}, handoffs{0}, none{0};
    std::vector<std::thread> posts;
    for (int i = 0; i < 6; ++i) {
      posts.emplace_back([&] {
        switch (hub.TouchVisitorForMessage("v", true)->ai) {
          case ws::AITurn::kAnswer: ++answers; break;
          case ws::AITurn::kHandOff: ++handoffs; break;
          case ws::AITurn::kNone: ++none; break;
        }
      });
    }
    for (auto& t : posts) t.join();
    ASSERT_EQ(answers.load(), ws::kAIAnswersPerConnection);
    ASSERT_EQ(handoffs.load(), 1);
    // Six posts less three answers and one hand-off leave two without a turn. A turn handed out
    // twice would upset these totals.
    ASSERT_EQ(none.load(), 2);
  }
}

TEST(AITurns, AFailedAnswerIsGivenBackUntilTheHandOff) {
  ws::LocalHub hub;
  auto conn = std::make_shared<FakeConn>();
  hub.AddVisitor(testsupport::VisitorRecord("v", conn, "agent"), ws::MakeSharedFrame("close"));
  EXPECT_EQ(hub.TouchVisitorForMessage("v", false)->ai, ws::AITurn::kNone) << "no AI: nothing is counted";
  EXPECT_EQ(hub.TouchVisitorForMessage("v", true)->ai, ws::AITurn::kAnswer);
  // An answer is given back only by the connection it was counted for, so the count stays at 1
  // here and drops to 0 with the right id below.
  hub.ReleaseAIAnswer("v", conn->Id() + 1);  // another connection's
  EXPECT_EQ(hub.FindVisitor("v")->AIAnswerCycle, 1);
  hub.ReleaseAIAnswer("v", conn->Id());
  EXPECT_EQ(hub.FindVisitor("v")->AIAnswerCycle, 0);
  // The released answer is available again, so these calls use up a full set and the next one
  // hands over. Had the release been lost, the last of them would have been the hand-off and the
  // check below would see kNone.
  for (int i = 0; i < ws::kAIAnswersPerConnection; ++i) hub.TouchVisitorForMessage("v", true);
  EXPECT_EQ(hub.TouchVisitorForMessage("v", true)->ai, ws::AITurn::kHandOff);
  // Once handed over, a late release must not lower the count, or the AI would start answering
  // again beside the agent.
  hub.ReleaseAIAnswer("v", conn->Id());
  EXPECT_EQ(hub.FindVisitor("v")->AIAnswerCycle, ws::kAIHandedOver);
  EXPECT_EQ(hub.TouchVisitorForMessage("v", true)->ai, ws::AITurn::kNone);
}

TEST_F(Replacement, AnAgentsEntryEndsWithItsConnectionButNotWithAReplacedOne) {
  hub.AddKefu(record("agent", old_conn, opened_old), closeOf("agent"));
  EXPECT_FALSE(hub.RemoveKefuIfConn("agent", new_conn.get())) << "a connection it never held";
  EXPECT_TRUE(hub.RemoveKefuIfConn("agent", old_conn.get()));
  EXPECT_FALSE(hub.HasKefu("agent"));
  // A second end of the same connection finds no entry and reports false, so a caller can tell
  // that there is nothing left to announce.
  EXPECT_FALSE(hub.RemoveKefuIfConn("agent", old_conn.get()));

  hub.AddKefu(record("agent", old_conn, opened_old), closeOf("agent"));
  hub.AddKefu(record("agent", new_conn, opened_new), closeOf("agent"));
  EXPECT_FALSE(hub.RemoveKefuIfConn("agent", old_conn.get())) << "the replaced tab's end took the newer tab's entry";
  EXPECT_TRUE(hub.HasKefu("agent"));
  ASSERT_TRUE(hub.SendToKefu("agent", ws::MakeSharedFrame("x"), {}));
  EXPECT_EQ(new_conn->Frames(), std::vector<std::string>{"x"});
}

// Two tabs of one agent register at the same moment, with or without an
// older tab registered: one is registered, and every other tab is told
// "close" once.
TEST(AgentReplacement, OfTabsRegisteringAtOnceExactlyOneStaysAndEveryOtherIsTold) {
  ws::LocalHub hub;
  constexpr int kRounds = 2000;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A name of its own per round keeps entries left in the shared hub from earlier rounds out of
    // the race.
    const std::string name = "agent-" + std::to_string(round);
    std::vector<std::shared_ptr<FakeConn>> tabs{std::make_shared<FakeConn>(), std::make_shared<FakeConn>()};
    // Odd rounds put an older tab at index 2 before the race, so two tabs must be told "close"
    // there, against one in even rounds.
    if (round % 2) {
      tabs.push_back(std::make_shared<FakeConn>());
      hub.AddKefu(record(name, tabs.back(), ws::Clock::now()), closeOf(name));
    }
    // Both threads wait here until the other has arrived, which brings the two registrations as
    // close together as possible.
    std::barrier start(2);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      // The index is copied because the loop variable moves on while the thread runs; the other
      // captures outlive the joins.
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        hub.AddKefu(record(name, tabs[i], ws::Clock::now()), closeOf(name));
      });
    }
    for (auto& t : racers) t.join();

    const std::string told = ws::TextFrame("close", name);
    // The probe goes to whichever tab the entry names, so the tab that received it is the
    // registered one. It is sent after the joins, when no registration is still running.
    ASSERT_TRUE(hub.SendToKefu(name, ws::MakeSharedFrame("probe"), {}));
    int registered = 0;
    for (const auto& tab : tabs) {
      const auto frames = tab->Frames();
      if (!frames.empty() && frames.back() == "probe") {
        ++registered;
        EXPECT_EQ(frames.size(), 1u) << "the registered tab was told to close";
      } else if (frames != std::vector<std::string>{told}) {
        ++lost;  // open, unregistered and never told
      }
    }
    EXPECT_EQ(registered, 1);
  }
  EXPECT_EQ(lost, 0) << "tabs left open without an entry and without a \"close\", of " << kRounds << " rounds";
}

}  // namespace

TEST(GoingAway, EveryConnectionIsClosedWith1001AndTheirEndsAnnounceNothing) {
  ws::LocalHub hub;
  auto tab = std::make_shared<FakeConn>();
  auto v1 = std::make_shared<FakeConn>();
  auto v2 = std::make_shared<FakeConn>();
  auto kefu = std::make_shared<ws::User>();
  kefu->Conn = tab;
  kefu->Id = "agent";
  hub.AddKefu(kefu, closeOf("agent"));
  hub.AddVisitor(record("v1", v1, ws::Clock::now()), closeOf("v1"));
  hub.AddVisitor(record("v2", v2, ws::Clock::now()), closeOf("v2"));
  // What the chat service does at a connection's end: it announces the end
  // only when the entry was still there.
  std::atomic<int> announced{0};
  tab->OnEnded([&] { announced += hub.RemoveKefuIfConn("agent", tab.get()); });
  for (auto [id, conn] : {std::pair{"v1", v1}, std::pair{"v2", v2}}) {
    // The id and connection are copied because they change with each pass of the loop. A removal
    // that found its entry adds 1, one that found nothing adds 0.
    conn->OnEnded([&, id, conn] { announced += hub.RemoveVisitorIfConn(id, conn.get()).has_value(); });
  }

  // One agent tab and two visitors make three connections.
  EXPECT_EQ(hub.GoAway(1s), 3u);

  for (const auto& conn : {tab, v1, v2}) {
    EXPECT_TRUE(conn->WentAway());
    EXPECT_FALSE(conn->IsOpen());
    EXPECT_TRUE(conn->Frames().empty()) << "no frame is written on the way out";
  }
  // Zero holds only if the entries are gone before the connections end; closing first would let
  // the end handlers find them and announce departures.
  EXPECT_EQ(announced, 0);
  EXPECT_FALSE(hub.HasKefu("agent"));
  EXPECT_EQ(hub.VisitorCount(), 0u);
  EXPECT_EQ(hub.GoAway(1s), 0u);
}
