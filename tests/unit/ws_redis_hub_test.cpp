#include "ws/redis_hub.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/hub_fakes.h"
#include "support/redis_server.h"
#include "web/wsconn.h"
#include "ws/protocol.h"

namespace {

using namespace std::chrono_literals;

using testsupport::FakeConn;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::shared_ptr<ws::User> agent(const std::string& name, std::shared_ptr<FakeConn> conn) {
  auto r = std::make_shared<ws::User>();
  r->Conn = std::move(conn);
  r->Id = name;
  r->Name = "nick-" + name;
  return r;
}

std::shared_ptr<ws::User> visitor(const std::string& id, std::shared_ptr<FakeConn> conn, const std::string& to) {
  return testsupport::VisitorRecord(id, std::move(conn), to);
}

ws::Frame frame(const std::string& text) { return ws::MakeSharedFrame(text); }
ws::Frame closeOf(const std::string& id) { return ws::MakeSharedFrame(ws::TextFrame("close", id)); }

// Two nodes on one Redis, each with a client of its own, as two processes would be.
struct Cluster : ::testing::Test {
  static constexpr auto kTtl = 600ms;
  std::chrono::milliseconds ttl = kTtl;
  testsupport::RedisServer server;
  tools::Redis::Options options{.timeout = 300ms, .first_pause = 20ms, .longest_pause = 100ms};
  tools::Redis redis_a{*tools::ParseRedisUrl(server.Url()), options};
  tools::Redis redis_b{*tools::ParseRedisUrl(server.Url()), options};
  std::unique_ptr<ws::RedisHub> a, b;

  void SetUp() override {
    ASSERT_TRUE(redis_a.Start() && redis_b.Start());
    a = std::make_unique<ws::RedisHub>(redis_a, "node-a", ws::RedisHub::Options{.ttl = ttl});
    b = std::make_unique<ws::RedisHub>(redis_b, "node-b", ws::RedisHub::Options{.ttl = ttl});
    a->Start();
    b->Start();
    // Both listen before a test publishes anything.
    ASSERT_TRUE(eventually([&] { return a->Refresh() && b->Refresh(); }));
    ASSERT_TRUE(eventually([&] {
      auto n = redis_a.Run({"PUBSUB", "NUMSUB", "tarvo:to:node-a", "tarvo:to:node-b"});
      return n && n->elements.size() == 4 && n->elements[1].integer == 1 && n->elements[3].integer == 1;
    }));
  }
};

TEST_F(Cluster, PushesReachTheNodeThatHoldsTheReceiverInOrder) {
  auto kefu_conn = std::make_shared<FakeConn>();
  auto visitor_conn = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", kefu_conn), closeOf("alice"));
  b->AddVisitor(visitor("v1", visitor_conn, "alice"), closeOf("v1"));

  EXPECT_TRUE(b->HasKefu("alice"));
  EXPECT_TRUE(a->HasVisitor("v1"));
  EXPECT_FALSE(a->HasKefu("nobody"));
  EXPECT_FALSE(b->SendToKefu("nobody", frame("x"), {}));

  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string text = std::to_string(i);
    text += "\nwith a newline";
    sent.push_back(std::move(text));
    ASSERT_TRUE(b->SendToKefu("alice", frame(sent.back()), {}));
    ASSERT_TRUE(a->SendToVisitor("v1", frame(sent.back()), {}));
  }
  ASSERT_TRUE(eventually([&] { return kefu_conn->Frames().size() == sent.size(); }));
  ASSERT_TRUE(eventually([&] { return visitor_conn->Frames().size() == sent.size(); }));
  EXPECT_EQ(kefu_conn->Frames(), sent);
  EXPECT_EQ(visitor_conn->Frames(), sent);
}

TEST_F(Cluster, ANewerConnectionOnAnotherNodeReplacesTheOlder) {
  auto first_tab = std::make_shared<FakeConn>();
  auto second_tab = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", first_tab), closeOf("alice"));
  b->AddKefu(agent("alice", second_tab), closeOf("alice"));
  ASSERT_TRUE(eventually([&] { return !first_tab->Frames().empty(); }));
  EXPECT_EQ(first_tab->Frames(), std::vector<std::string>{ws::TextFrame("close", "alice")});
  EXPECT_TRUE(first_tab->IsOpen());  // the page closes itself
  ASSERT_TRUE(eventually([&] { return !a->Local().HasKefu("alice"); }));
  EXPECT_TRUE(a->SendToKefu("alice", frame("hello"), {}));
  ASSERT_TRUE(eventually([&] { return second_tab->Frames().size() == 1; }));
  EXPECT_EQ(first_tab->Frames().size(), 1u);

  // A visitor whose older connection is alive on a: it is told "close", and
  // its later end tells nobody (the entry on b stays).
  auto old_conn = std::make_shared<FakeConn>();
  auto new_conn = std::make_shared<FakeConn>();
  a->AddVisitor(visitor("v1", old_conn, "alice"), closeOf("v1"));
  b->AddVisitor(visitor("v1", new_conn, "alice"), closeOf("v1"));
  ASSERT_TRUE(eventually([&] { return old_conn->Frames() == std::vector<std::string>{ws::TextFrame("close", "v1")}; }));
  ASSERT_TRUE(eventually([&] { return !a->Local().HasVisitor("v1"); }));
  EXPECT_FALSE(a->RemoveVisitorIfConn("v1", old_conn.get()).has_value());
  EXPECT_TRUE(a->HasVisitor("v1"));
  auto v = a->FindVisitor("v1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AIAnswerCycle, 0);

  // A dead older connection (the "close" fails) is closed.
  auto dead = std::make_shared<FakeConn>();
  dead->Fail();
  a->AddVisitor(visitor("v2", dead, "alice"), closeOf("v2"));
  b->AddVisitor(visitor("v2", std::make_shared<FakeConn>(), "alice"), closeOf("v2"));
  EXPECT_TRUE(eventually([&] { return !dead->IsOpen(); }));
}

TEST_F(Cluster, AHungConnectionsIdleTimeReachesTheSharedRecordWhenItsWriteFails) {
  auto sharedUpdate = [&] {
    auto reply = redis_b.Run({"HGET", "tarvo:visitor:v", "update"});
    return reply ? reply->str : std::string();
  };
  const auto ms = [](ws::Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  auto hung = std::make_shared<FakeConn>();
  auto old = visitor("v", hung, "alice");
  old->UpdateTime = ws::Clock::now() - 300s;
  const auto idle_since = old->UpdateTime;
  a->AddVisitor(old, closeOf("v"));
  hung->Hold();
  auto fresh = visitor("v", std::make_shared<FakeConn>(), "alice");
  a->AddVisitor(fresh, closeOf("v"));
  EXPECT_EQ(sharedUpdate(), ms(fresh->UpdateTime)) << "claimed while the write to the hung page is out";
  hung->Settle(false);
  EXPECT_TRUE(eventually([&] { return sharedUpdate() == ms(idle_since); })) << sharedUpdate();
  EXPECT_EQ(a->Local().FindVisitor("v")->UpdateTime, idle_since);
}

TEST_F(Cluster, VisitorRecordIsSharedWhereverTheRequestLands) {
  auto conn = std::make_shared<FakeConn>();
  auto r = visitor("v1", conn, "alice");
  r->UpdateTime = ws::Clock::now() - 1h;
  b->AddVisitor(r, closeOf("v1"));

  auto touched = a->TouchVisitorForMessage("v1", false);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->visitor.Name, "name-v1");
  EXPECT_EQ(touched->visitor.To_id, "alice");
  EXPECT_LT(ws::Clock::now() - touched->visitor.UpdateTime, 10s);
  EXPECT_EQ(touched->ai, ws::AITurn::kNone);
  EXPECT_EQ(touched->visitor.AIAnswerCycle, 0);
  EXPECT_FALSE(a->TouchVisitorForMessage("v-unknown", true).has_value());

  // A reserved answer given back through the other node; another connection's is not.
  const std::uint64_t conn_id = touched->visitor.ConnId;
  ASSERT_EQ(a->TouchVisitorForMessage("v1", true)->ai, ws::AITurn::kAnswer);
  b->ReleaseAIAnswer("v1", conn_id + 1);
  EXPECT_EQ(a->FindVisitor("v1")->AIAnswerCycle, 1);
  b->ReleaseAIAnswer("v1", conn_id);
  EXPECT_EQ(a->FindVisitor("v1")->AIAnswerCycle, 0);

  // Messages through both nodes at once: three answers and exactly one hand-off.
  std::atomic<int> answers{0}, handoffs{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      auto turn = (i % 2 ? a : b)->TouchVisitorForMessage("v1", true);
      if (turn && turn->ai == ws::AITurn::kAnswer) ++answers;
      if (turn && turn->ai == ws::AITurn::kHandOff) ++handoffs;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(answers.load(), 3);
  EXPECT_EQ(handoffs.load(), 1);
  a->ReleaseAIAnswer("v1", conn_id);  // handed over: nothing to give back
  EXPECT_EQ(b->FindVisitor("v1")->AIAnswerCycle, ws::kAIHandedOver);
  // b holds the socket: its own record follows the shared one.
  EXPECT_EQ(b->Local().FindVisitor("v1")->AIAnswerCycle, ws::kAIHandedOver);

  // A transfer through a: the end of the connection on b names the new agent.
  a->SetVisitorKefu("v1", "bob");
  EXPECT_EQ(b->FindVisitor("v1")->To_id, "bob");
  auto removed = b->RemoveVisitorIfConn("v1", conn.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->To_id, "bob");
  EXPECT_FALSE(a->HasVisitor("v1"));
  EXPECT_FALSE(a->FindVisitor("v1").has_value());
}

TEST_F(Cluster, IdleTimeRenewedThroughAnotherNodeCounts) {
  auto conn = std::make_shared<FakeConn>();
  auto r = visitor("v1", conn, "alice");
  r->UpdateTime = ws::Clock::now() - 700s;
  b->AddVisitor(r, closeOf("v1"));
  auto idle = std::make_shared<FakeConn>();
  auto r2 = visitor("v2", idle, "alice");
  r2->UpdateTime = ws::Clock::now() - 700s;
  b->AddVisitor(r2, closeOf("v2"));

  ASSERT_TRUE(a->TouchVisitorForMessage("v1", false));  // the visitor's message came in on a
  std::vector<std::string> told;
  b->ExpireIdle(
      600s, [](const std::string& id) { return ws::MakeSharedFrame(ws::TextFrame("auto_close", id)); },
      [&](const ws::VisitorView& v, bool) { told.push_back(v.Id); });
  EXPECT_EQ(told, std::vector<std::string>{"v2"});
  EXPECT_TRUE(conn->Frames().empty());
}

TEST_F(Cluster, BroadcastCloseAndListsSpanTheNodes) {
  auto on_a = std::make_shared<FakeConn>();
  auto on_b = std::make_shared<FakeConn>();
  a->AddVisitor(visitor("va", on_a, "alice"), closeOf("va"));
  b->AddVisitor(visitor("vb", on_b, "bob"), closeOf("vb"));
  a->AddKefu(agent("alice", std::make_shared<FakeConn>()), closeOf("alice"));
  b->AddKefu(agent("bob", std::make_shared<FakeConn>()), closeOf("bob"));

  EXPECT_EQ(a->VisitorCount(), 2u);
  EXPECT_EQ(b->VisitorCount(), 2u);
  std::vector<std::string> ids;
  for (const auto& v : a->Visitors()) ids.push_back(v.Id + ">" + v.To_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"va>alice", "vb>bob"}));
  auto names = b->KefuNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));

  a->BroadcastVisitors(frame("notice to all"), {});
  ASSERT_TRUE(eventually([&] { return on_b->Frames().size() == 1; }));
  EXPECT_EQ(on_a->Frames(), std::vector<std::string>{"notice to all"});
  EXPECT_EQ(on_b->Frames(), std::vector<std::string>{"notice to all"});

  auto closed = a->CloseVisitor("vb", frame("force_close"), {});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->To_id, "bob");
  ASSERT_TRUE(eventually([&] { return !on_b->IsOpen(); }));
  EXPECT_EQ(on_b->Frames().back(), "force_close");
  ASSERT_TRUE(eventually([&] { return !a->HasVisitor("vb"); }));
  EXPECT_FALSE(b->SendToVisitor("vb", frame("late"), {}));
  EXPECT_EQ(a->Unheld({"va", "vb"}), std::vector<std::string>{"vb"});
}

TEST_F(Cluster, ANodeThatDiedVanishesWithinTheTimeToLive) {
  a->AddKefu(agent("alice", std::make_shared<FakeConn>()), closeOf("alice"));
  b->AddKefu(agent("bob", std::make_shared<FakeConn>()), closeOf("bob"));
  b->AddVisitor(visitor("vb", std::make_shared<FakeConn>(), "bob"), closeOf("vb"));
  a->AddVisitor(visitor("va", std::make_shared<FakeConn>(), "alice"), closeOf("va"));

  // Entries are refreshed: they outlive their first time-to-live.
  std::this_thread::sleep_for(kTtl + 300ms);
  EXPECT_TRUE(a->HasKefu("bob"));
  EXPECT_TRUE(a->Unheld({"va", "vb", "gone"}) == std::vector<std::string>{"gone"});

  b.reset();  // as kill -9: nothing is released
  EXPECT_TRUE(a->HasKefu("bob"));
  ASSERT_TRUE(eventually([&] { return !a->HasKefu("bob"); }, kTtl + 1s));
  // The visitor's entry was refreshed at another moment than the agent's: it
  // may outlive it by a little, never by more than the time-to-live.
  ASSERT_TRUE(eventually([&] { return a->Unheld({"va", "vb"}) == std::vector<std::string>{"vb"}; }, kTtl + 1s));
  EXPECT_EQ(a->VisitorCount(), 1u);
  EXPECT_TRUE(a->HasKefu("alice"));
}

TEST_F(Cluster, WithoutRedisEachNodeServesItsOwnAndResynchronisesAfter) {
  auto kefu_conn = std::make_shared<FakeConn>();
  auto visitor_conn = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", kefu_conn), closeOf("alice"));
  a->AddVisitor(visitor("va", visitor_conn, "alice"), closeOf("va"));
  b->AddVisitor(visitor("vb", std::make_shared<FakeConn>(), "alice"), closeOf("vb"));

  server.Stop();
  EXPECT_TRUE(a->SendToKefu("alice", frame("local"), {}));
  EXPECT_TRUE(a->SendToVisitor("va", frame("local"), {}));
  EXPECT_FALSE(b->SendToKefu("alice", frame("lost"), {}));
  EXPECT_TRUE(a->TouchVisitorForMessage("va", false).has_value());
  // Nobody can tell who holds vb: nobody is set offline.
  EXPECT_TRUE(a->Unheld({"va", "vb"}).empty());
  EXPECT_EQ(a->VisitorCount(), 1u);

  server.Start();  // empty: the nodes write their presence again
  ASSERT_TRUE(eventually([&] { return b->HasKefu("alice") && a->HasVisitor("vb"); }));
  ASSERT_TRUE(eventually([&] {
    auto n = redis_a.Run({"PUBSUB", "NUMSUB", "tarvo:to:node-a"});
    return n && n->elements.size() == 2 && n->elements[1].integer == 1;
  }));
  EXPECT_TRUE(b->SendToKefu("alice", frame("shared again"), {}));
  ASSERT_TRUE(eventually([&] { return kefu_conn->Frames().size() == 2; }));
  EXPECT_EQ(kefu_conn->Frames().back(), "shared again");
}

TEST_F(Cluster, ANodePingsItsOwnAgentsAndAnOlderNodesPingOfAllStillReachesThem) {
  auto on_a = std::make_shared<FakeConn>();
  auto on_b = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", on_a), closeOf("alice"));
  b->AddKefu(agent("bob", on_b), closeOf("bob"));
  a->PingKefus(frame("round"), [](const std::string&) {});
  EXPECT_EQ(on_a->Frames(), std::vector<std::string>{"round"});
  // What a node of an older version publishes when asked for the presence of all.
  redis_a.Run({"PUBLISH", "tarvo:all", "ping\nnode-old\nasked"});
  ASSERT_TRUE(eventually([&] { return on_a->Frames().size() == 2 && on_b->Frames().size() == 1; }));
  EXPECT_EQ(on_b->Frames(), std::vector<std::string>{"asked"});  // never a's round
  EXPECT_EQ(on_a->Frames(), (std::vector<std::string>{"round", "asked"}));
}

TEST_F(Cluster, AFailedPingDropsTheAgentEverywhere) {
  auto dead = std::make_shared<FakeConn>();
  dead->Fail();
  b->AddKefu(agent("bob", dead), closeOf("bob"));
  a->AddKefu(agent("alice", std::make_shared<FakeConn>()), closeOf("alice"));
  ASSERT_TRUE(a->HasKefu("bob"));
  std::vector<std::string> failed;
  a->PingKefus(frame("many pong"), [&](const std::string& name) { failed.push_back(name); });
  EXPECT_TRUE(failed.empty());  // alice's write went through; bob is b's to ping
  b->PingKefus(frame("many pong"), [&](const std::string& name) { failed.push_back(name); });
  EXPECT_EQ(failed, std::vector<std::string>{"bob"});
  ASSERT_TRUE(eventually([&] { return !a->HasKefu("bob"); }));
  EXPECT_TRUE(a->HasKefu("alice"));
}

TEST_F(Cluster, AnAgentsEndReleasesTheSharedEntryOnlyWhileItHoldsIt) {
  auto tab = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", tab), closeOf("alice"));
  ASSERT_TRUE(b->HasKefu("alice"));
  EXPECT_TRUE(a->RemoveKefuIfConn("alice", tab.get()));
  EXPECT_FALSE(b->HasKefu("alice")) << "the other node still counts the closed tab";
  EXPECT_FALSE(a->HasKefu("alice"));
  EXPECT_TRUE(b->KefuNames().empty());

  // A tab replaced on the same node: its end leaves the newer tab counted everywhere.
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", first), closeOf("alice"));
  a->AddKefu(agent("alice", second), closeOf("alice"));
  EXPECT_FALSE(a->RemoveKefuIfConn("alice", first.get()));
  EXPECT_TRUE(b->HasKefu("alice"));

  // Replaced from another node: the end of the tab there changes nothing either.
  auto elsewhere = std::make_shared<FakeConn>();
  b->AddKefu(agent("alice", elsewhere), closeOf("alice"));
  ASSERT_TRUE(eventually([&] { return !a->Local().HasKefu("alice"); }));
  EXPECT_EQ(second->Frames(), std::vector<std::string>{ws::TextFrame("close", "alice")});
  EXPECT_FALSE(a->RemoveKefuIfConn("alice", second.get()));
  EXPECT_TRUE(a->HasKefu("alice"));
  EXPECT_TRUE(b->RemoveKefuIfConn("alice", elsewhere.get()));
  EXPECT_FALSE(a->HasKefu("alice"));
}

// Tabs of one agent registering at once on both nodes: one stays, the other
// is told "close", and both nodes agree which one holds the agent.
TEST_F(Cluster, OfTabsRegisteringAtOnceOnTwoNodesExactlyOneStays) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "racer-" + std::to_string(round);
    auto on_a = std::make_shared<FakeConn>();
    auto on_b = std::make_shared<FakeConn>();
    std::thread ta([&] { a->AddKefu(agent(name, on_a), closeOf(name)); });
    std::thread tb([&] { b->AddKefu(agent(name, on_b), closeOf(name)); });
    ta.join();
    tb.join();
    ASSERT_TRUE(eventually([&] { return a->Local().HasKefu(name) != b->Local().HasKefu(name); }))
        << "round " << round << ": both or neither node holds the agent (a " << a->Local().HasKefu(name) << ", b "
        << b->Local().HasKefu(name) << ", shared entry " << redis_a.Run({"GET", "tarvo:kefu:" + name})->str << ")";
    auto winner = a->Local().HasKefu(name) ? on_a : on_b;
    auto loser = winner == on_a ? on_b : on_a;
    ASSERT_TRUE(eventually([&] { return loser->Frames() == std::vector<std::string>{ws::TextFrame("close", name)}; }));
    EXPECT_TRUE(winner->Frames().empty());
    ASSERT_TRUE(a->SendToKefu(name, frame("to the winner"), {}));
    ASSERT_TRUE(b->SendToKefu(name, frame("to the winner"), {}));
    ASSERT_TRUE(eventually([&] { return winner->Frames().size() == 2; }));
  }
}

std::vector<std::string> idsOf(const std::vector<ws::VisitorView>& views) {
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.Id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> members(tools::Redis& redis, const std::string& key) {
  auto reply = redis.Run({"SMEMBERS", key});
  std::vector<std::string> out = reply ? tools::ReplyTexts(*reply) : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

using Ids = std::vector<std::string>;

TEST_F(Cluster, OneAgentsVisitorsSpanTheNodesAndFollowTransfersReplacementsAndEnds) {
  std::map<std::string, std::shared_ptr<FakeConn>> conns;
  for (const auto& [hub, id, to] : {std::tuple{a.get(), "va1", "alice"}, {a.get(), "va2", "bob"},
                                    {b.get(), "vb1", "alice"}, {b.get(), "vb2", "bob"}, {b.get(), "vb3", "alice"}}) {
    conns[id] = std::make_shared<FakeConn>();
    hub->AddVisitor(visitor(id, conns[id], to), closeOf(id));
  }
  for (auto* hub : {a.get(), b.get()}) {
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("alice")), (Ids{"va1", "vb1", "vb3"}));
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("bob")), (Ids{"va2", "vb2"}));
  }
  for (const auto& v : a->VisitorsOfKefu("alice")) {
    EXPECT_EQ(v.Name, "name-" + v.Id);
    EXPECT_EQ(v.To_id, "alice");
    EXPECT_EQ(v.ConnId, b->FindVisitor(v.Id)->ConnId) << "the same connection id on every node";
  }

  // Transfers through the node that does not hold the visitor: the holder's
  // own record learns of it only at its next refresh, its views at once.
  a->SetVisitorKefu("vb3", "bob");
  b->SetVisitorKefu("va2", "alice");
  for (auto* hub : {a.get(), b.get()}) {
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("alice")), (Ids{"va1", "va2", "vb1"}));
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("bob")), (Ids{"vb2", "vb3"}));
  }

  // A newer connection that names another agent, and an end.
  b->AddVisitor(visitor("va1", std::make_shared<FakeConn>(), "carol"), closeOf("va1"));
  ASSERT_TRUE(b->RemoveVisitorIfConn("vb1", conns["vb1"].get()));
  ASSERT_TRUE(eventually([&] { return !a->Local().HasVisitor("va1"); }));
  for (auto* hub : {a.get(), b.get()}) {
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("alice")), (Ids{"va2"}));
    EXPECT_EQ(idsOf(hub->VisitorsOfKefu("carol")), (Ids{"va1"}));
  }
  // The index itself was kept, not only filtered.
  EXPECT_EQ(members(redis_a, "tarvo:kefu-visitors:alice"), (Ids{"va2"}));
  EXPECT_EQ(members(redis_a, "tarvo:kefu-visitors:bob"), (Ids{"vb2", "vb3"}));

  // Refreshes write the index again (as after a restart of Redis) and let it
  // live, once the holders' records have learnt of the transfers.
  ASSERT_TRUE(eventually([&] {
    return a->Local().FindVisitor("va2")->To_id == "alice" && b->Local().FindVisitor("vb3")->To_id == "bob";
  }));
  redis_a.Run({"FLUSHALL"});
  ASSERT_TRUE(a->Refresh() && b->Refresh());
  std::this_thread::sleep_for(kTtl + 200ms);
  EXPECT_EQ(members(redis_a, "tarvo:kefu-visitors:bob"), (Ids{"vb2", "vb3"}));
  EXPECT_EQ(idsOf(a->VisitorsOfKefu("alice")), (Ids{"va2"}));
}

TEST_F(Cluster, StaleIndexEntriesAreLeftOutAndDroppedWhenRead) {
  a->AddVisitor(visitor("va", std::make_shared<FakeConn>(), "alice"), closeOf("va"));
  b->AddVisitor(visitor("vb", std::make_shared<FakeConn>(), "alice"), closeOf("vb"));
  b->AddVisitor(visitor("bobs", std::make_shared<FakeConn>(), "bob"), closeOf("bobs"));
  // A member without a record, one whose record names another agent, and one
  // of a node that died without releasing it (its record outlives it here).
  redis_a.Run({"SADD", "tarvo:kefu-visitors:alice", "ghost", "bobs", "zombie"});
  redis_a.Run({"HSET", "tarvo:visitor:zombie", "node", "node-dead", "conn", "7", "to_id", "alice"});
  for (auto* hub : {a.get(), b.get()}) EXPECT_EQ(idsOf(hub->VisitorsOfKefu("alice")), (Ids{"va", "vb"}));
  EXPECT_EQ(members(redis_a, "tarvo:kefu-visitors:alice"), (Ids{"va", "vb"}));

  // A node killed: its visitors leave the agent's view within the time-to-live.
  b.reset();
  ASSERT_TRUE(eventually([&] { return idsOf(a->VisitorsOfKefu("alice")) == Ids{"va"}; }, kTtl + 1s));
}

TEST_F(Cluster, PresenceOfSeveralAgentsAcrossTheNodes) {
  a->AddKefu(agent("alice", std::make_shared<FakeConn>()), closeOf("alice"));
  b->AddKefu(agent("bob", std::make_shared<FakeConn>()), closeOf("bob"));
  // An entry naming node a (and a connection of it) that a's registry does not hold is stale.
  redis_a.Run({"SET", "tarvo:kefu:stale", "node-a 7"});
  const std::vector<std::string> names{"bob", "nobody", "alice", "stale"};
  const std::vector<bool> expected{true, false, true, false};
  EXPECT_EQ(a->KefusOnline(names), expected);
  EXPECT_EQ(b->KefusOnline(names), (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(a->KefusOnline({}).empty());

  server.Stop();  // each node knows its own
  EXPECT_EQ(a->KefusOnline(names), (std::vector<bool>{false, false, true, false}));
}

// Calls Redis counted for `command` since the last CONFIG RESETSTAT, the
// commands that scripts run included.
long long calls(tools::Redis& redis, const std::string& command) {
  auto info = redis.Run({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + command + ":calls=";
  const std::size_t at = info ? info->str.find(key) : std::string::npos;
  return at == std::string::npos ? 0 : std::stoll(info->str.substr(at + key.size()));
}

// Long-lived entries: no refresh runs while a test counts commands.
struct QuietCluster : Cluster {
  QuietCluster() { ttl = 60s; }
};

TEST_F(QuietCluster, AMessageOfAVisitorHeldHereWithoutAnAITurnAsksRedisNothing) {
  auto conn = std::make_shared<FakeConn>();
  auto r = visitor("v-here", conn, "alice");
  r->UpdateTime = ws::Clock::now() - 1h;
  a->AddVisitor(r, closeOf("v-here"));
  // The refresh that each node runs once it listens is over before counting.
  ASSERT_TRUE(a->Refresh() && b->Refresh());
  std::this_thread::sleep_for(200ms);
  redis_a.Run({"CONFIG", "RESETSTAT"});
  auto turn = a->TouchVisitorForMessage("v-here", false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->ai, ws::AITurn::kNone);
  EXPECT_LT(ws::Clock::now() - a->Local().FindVisitor("v-here")->UpdateTime, 10s);
  EXPECT_EQ(calls(redis_a, "evalsha") + calls(redis_a, "eval"), 0);
  // An AI turn is shared: it goes through Redis.
  EXPECT_EQ(a->TouchVisitorForMessage("v-here", true)->ai, ws::AITurn::kAnswer);
  EXPECT_GE(calls(redis_a, "evalsha") + calls(redis_a, "eval"), 1);
  EXPECT_EQ(b->FindVisitor("v-here")->AIAnswerCycle, 1);
}

TEST_F(QuietCluster, OneAgentsViewsReadThatAgentsEntriesOnly) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "v" + std::to_string(i);
    (i % 2 ? a : b)->AddVisitor(visitor(id, std::make_shared<FakeConn>(), i < 4 ? "alice" : "bob"), closeOf(id));
  }
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("k" + std::to_string(i));
    (i % 2 ? a : b)->AddKefu(agent(names.back(), std::make_shared<FakeConn>()), closeOf(names.back()));
  }
  std::this_thread::sleep_for(200ms);  // the refresh that the start of listening asks for

  redis_a.Run({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(idsOf(a->VisitorsOfKefu("alice")), (Ids{"v0", "v1", "v2", "v3"}));
  EXPECT_LE(calls(redis_a, "hgetall") + calls(redis_a, "hmget") + calls(redis_a, "hget"), 4)
      << "records read beyond alice's visitors";

  redis_a.Run({"CONFIG", "RESETSTAT"});
  std::vector<bool> online = a->KefusOnline(names);
  EXPECT_EQ(std::count(online.begin(), online.end(), true), 30);
  EXPECT_LE(calls(redis_a, "get") + calls(redis_a, "mget") + calls(redis_a, "exists"), 1)
      << "a look-up per agent";
}

}  // namespace

TEST_F(Cluster, ANodeThatGoesAwayReleasesItsEntriesAtOnceAndOnlyItsOwn) {
  auto alice_tab = std::make_shared<FakeConn>();
  auto va_conn = std::make_shared<FakeConn>();
  a->AddKefu(agent("alice", alice_tab), closeOf("alice"));
  a->AddVisitor(visitor("va", va_conn, "bob"), closeOf("va"));
  b->AddKefu(agent("bob", std::make_shared<FakeConn>()), closeOf("bob"));
  b->AddVisitor(visitor("vb", std::make_shared<FakeConn>(), "bob"), closeOf("vb"));
  // A member of a's set that another node holds now (a's copy is behind).
  ASSERT_TRUE(redis_a.Run({"SADD", "tarvo:visitors:node-a", "vb"}));
  ASSERT_TRUE(b->HasKefu("alice") && b->HasVisitor("va"));

  EXPECT_EQ(a->GoAway(1s), 2u);
  EXPECT_TRUE(alice_tab->WentAway() && va_conn->WentAway());

  EXPECT_FALSE(b->HasKefu("alice"));
  EXPECT_FALSE(b->HasVisitor("va"));
  EXPECT_EQ(b->Unheld({"va", "vb"}), std::vector<std::string>{"va"});
  std::vector<std::string> bobs;
  for (const ws::VisitorView& v : b->VisitorsOfKefu("bob")) bobs.push_back(v.Id);
  EXPECT_EQ(bobs, std::vector<std::string>{"vb"});
  EXPECT_EQ(b->KefuNames(), std::vector<std::string>{"bob"});
  EXPECT_EQ(redis_b.Run({"EXISTS", "tarvo:alive:node-a"})->integer, 0);
  EXPECT_EQ(redis_b.Run({"SISMEMBER", "tarvo:nodes", "node-a"})->integer, 0);

  // Nothing of a comes back: its refresher, due every third of the time-to-live, has stopped.
  std::this_thread::sleep_for(kTtl * 2 / 3);
  EXPECT_EQ(redis_b.Run({"EXISTS", "tarvo:alive:node-a", "tarvo:kefus:node-a", "tarvo:visitors:node-a"})->integer, 0);
  // The page comes back through b.
  b->AddVisitor(visitor("va", std::make_shared<FakeConn>(), "bob"), closeOf("va"));
  EXPECT_TRUE(b->SendToVisitor("va", frame("again"), {}));
}
