/*
 * Tests the database layer from text handling up to a live server: list expansion and log
 * rendering, connecting and swapping the shared handle, the limits and timers of the connection
 * pool, and how values and errors come back in a Result. Pool tests open their own pools through
 * TestOptions and OpenPool with shortened times, and tell connections apart by the id the server
 * gives them. Where a connection has to be watched or killed from outside, a second pool does it,
 * so that the pool under test is not disturbed. TestOptions reads the test schema, so these tests
 * first require a database.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_output.h"

#include "models/db.h"
#include "models/store.h"
#include "models/sqltext.h"
#include "models_testdb.h"
#include "support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using models::Arg;
using models::Args;
using models_test::DbTest;

// A failed open is reported with its error text, but the null pointer is still returned, because
// EXPECT_TRUE does not leave the function.
std::shared_ptr<models::Db> OpenPool(models::DbOptions options) {
  std::string error;
  auto db = models::Db::Open(options, &error);
  EXPECT_TRUE(db) << error;
  return db;
}

models::DbOptions TestOptions() {
  models::DbOptions o = models::DbOptions::From(*models_test::TestSchema());
  o.log_statements = false;
  return o;
}

// Two equal ids mean that the same server connection served both calls. A query without a row
// gives 0.
std::uint64_t ConnectionId(models::Db& db) {
  models::Result r = db.Run("SELECT CONNECTION_ID() AS cid");
  EXPECT_TRUE(r.ok()) << r.error;
  return r.rows.empty() ? 0 : r.rows[0].Uint("cid");
}

TEST(SqlText, ListsExpandAndCountsAreChecked) {
  std::string sql;
  Args flat;
  std::string error;
  // The list turns its one placeholder into two, so the flat arguments are x, y and 7. The
  // question mark inside quotes is text and counts as no placeholder.
  ASSERT_TRUE(models::ExpandLists("a in (?) and b = ? and c = '?'", {models::TextList({"x", "y"}), 7}, &sql, &flat,
                                  &error));
  EXPECT_EQ(sql, "a in (?,?) and b = ? and c = '?'");
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[1].text(), "y");
  EXPECT_EQ(flat[2].int_value(), 7);

  // MySQL rejects an empty pair of parentheses after IN, while a comparison with NULL is never
  // true, so an empty list matches no row. The outputs are replaced, not appended to: flat held
  // three arguments before this call.
  ASSERT_TRUE(models::ExpandLists("a in (?)", {Arg::List({})}, &sql, &flat, &error));
  EXPECT_EQ(sql, "a in (NULL)");
  EXPECT_TRUE(flat.empty());

  EXPECT_FALSE(models::ExpandLists("a = ? and b = ?", {1}, &sql, &flat, &error));
  EXPECT_NE(error.find("expected 2 arguments, got 1"), std::string::npos);
}

TEST(SqlText, RenderedStatementIsOneLineWithSecretsMasked) {
  // A line break in the SQL becomes a space, while one inside a value is written as an escape, so
  // the entry stays on one line.
  std::string line = models::RenderStatement(
      "SELECT *\nFROM user WHERE name = ? AND password = ? AND id = ? AND x IS ?",
      {"it's a\nname", models::Secret("0123456789abcdef0123456789abcdef"), 42u, nullptr});
  EXPECT_EQ(line, "SELECT * FROM user WHERE name = 'it\\'s a\\nname' AND password = '***' AND id = 42 AND x IS NULL");

  // The explicit length of 15 carries the text past its NUL byte. Control bytes are written as hex
  // escapes, so a value cannot recolour or ring the terminal that shows the log.
  EXPECT_EQ(models::RenderStatement("SELECT ?", {std::string("red\x1b[31m\0bell\a\x7f", 15)}),
            "SELECT 'red\\x1b[31m\\x00bell\\x07\\x7f'");

  std::string long_text(5000, 'a');
  EXPECT_LT(models::RenderStatement("SELECT ?", {long_text}).size(), 1200u);

  // Plain statement text has no argument marked as Secret, so the quoted run of 32 hex digits is
  // masked by its form, while 'admin' stays readable.
  EXPECT_EQ(models::RenderTextStatement("INSERT INTO user VALUES ('admin', 'f06cb2da7cd76efa38d30aa06ef97fb0')"),
            "INSERT INTO user VALUES ('admin', '***')");
}

TEST(Connect, UnreachableSettingsThrowAndKeepThePreviousHandle) {
  models::Store store;
  auto before = store.SharedDB();
  const common::Mysql cases[] = {
      {},                                             // no settings file
      {"127.0.0.1", "", "tarvo", "tarvo", "x"},       // port that was a JSON number
      {"127.0.0.1", "1", "tarvo", "tarvo", "x"},      // nothing listens there
      {"127.0.0.1", "3307x", "tarvo", "tarvo", "x"},  // not a port
  };
  for (const common::Mysql& conf : cases) {
    SCOPED_TRACE(conf.Port);
    // The cause goes to stderr while the exception carries one fixed message, so the two are
    // checked apart.
    testsupport::CaptureStderr();
    try {
      models::Connect(store, conf);
      ADD_FAILURE() << "Connect did not throw";
    } catch (const models::ConnectError& e) {
      EXPECT_STREQ(e.what(), "数据库连接失败!");
    }
    std::string logged = testsupport::CapturedStderr();
    EXPECT_FALSE(logged.empty());
    // A failed Connect must leave the very same handle in place, so that code using the store
    // carries on as before.
    EXPECT_EQ(store.SharedDB(), before);
  }
}

TEST(Connect, MissingSettingsFileInTheWorkingDirectoryFails) {
  namespace fs = std::filesystem;
  fs::path old = fs::current_path();
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tarvo_noconf_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  testsupport::CaptureStderr();
  models::Store store;
  // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore the working
  // directory, which the whole process shares.
  EXPECT_THROW(models::Connect(store), models::ConnectError);
  testsupport::CapturedStderr();
  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(Pool, ConnectionsOlderThanTheLifetimeAreReplaced) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_lifetime = 400ms;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  std::uint64_t first = ConnectionId(*db);
  EXPECT_EQ(ConnectionId(*db), first) << "an idle young connection is reused";
  std::this_thread::sleep_for(500ms);
  std::uint64_t second = ConnectionId(*db);
  EXPECT_NE(second, first);
  models::PoolStats s = db->Stats();
  // opened counts over the life of the pool and open counts the present, so 2 and 1 mean that the
  // old connection was closed when it was replaced.
  EXPECT_EQ(s.opened, 2u);
  EXPECT_EQ(s.open, 1u);
}

TEST(Pool, ConnectionThatExpiresWhileInUseIsNotKept) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_lifetime = 300ms;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  // The statement outlasts the 300 ms lifetime and still succeeds: expiry does not interrupt work,
  // it takes effect when the connection is handed back.
  ASSERT_TRUE(db->Run("SELECT SLEEP(0.4)").ok());
  EXPECT_EQ(db->Stats().idle, 0u) << "returned after its lifetime, so closed";
  EXPECT_EQ(db->Stats().open, 0u);
}

TEST(Pool, QuietPoolClosesIdleConnectionsAtTheirLifetime) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_lifetime = 400ms;
  auto db = OpenPool(o);
  // Asking through a separate pool keeps the one under test quiet; a query on it would use or open
  // a connection there.
  auto watcher = OpenPool(TestOptions());
  ASSERT_TRUE(db && watcher);
  auto on_server = [&](std::uint64_t id) {
    models::Result r = watcher->Run("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.rows.empty() ? 0u : r.rows[0].Uint("n");
  };
  // The second round starts from an empty pool, after the first was emptied.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::uint64_t id = ConnectionId(*db);
    EXPECT_EQ(db->Stats().idle, 1u);
    EXPECT_EQ(on_server(id), 1u);
    // Well past the 400 ms lifetime. Nothing runs on db meanwhile, so the pool has to close the
    // connection by itself.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(db->Stats().open, 0u) << "no statement ran, yet the old connection is gone";
    // The server's own list shows that the connection has really ended and is not merely missing
    // from the pool's count.
    EXPECT_EQ(on_server(id), 0u);
  }
}

TEST(Pool, CallersWaitWhenAllConnectionsAreBusy) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_open = 2;
  o.max_idle = 1;
  // A returned connection above max_idle is kept for this long. Closing it at once would make the
  // next round of the burst dial again.
  o.surplus_idle_time = 300ms;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (db->Run("SELECT SLEEP(0.2) AS s").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ok.load(), 6);
  // Three rounds of 0.2 s make 600 ms; the bound allows 20 ms of slack.
  EXPECT_GE(took, 580ms) << "six sleeps over two connections take three rounds";
  models::PoolStats s = db->Stats();
  EXPECT_LE(s.opened, 2u) << "no connection was dialled twice during the burst";
  EXPECT_EQ(s.idle, 2u) << "the one above max_idle stays a while for the next burst";
  // Longer than surplus_idle_time, so the second connection has been given up by the time of the
  // next count.
  std::this_thread::sleep_for(700ms);
  s = db->Stats();
  EXPECT_EQ(s.idle, 1u) << "then at most max_idle stay open";
  EXPECT_EQ(s.open, 1u);
}

TEST(Pool, DeadConnectionIsDroppedAndTheStatementRetried) {
  TARVO_REQUIRE_DB();
  auto db = OpenPool(TestOptions());
  auto killer = OpenPool(TestOptions());
  ASSERT_TRUE(db && killer);
  std::uint64_t victim = ConnectionId(*db);
  ASSERT_TRUE(killer->RunText("KILL " + std::to_string(victim)).ok());
  // Connections are checked before use once they have been idle for a second
  // (a statement already prepared on them has no prepare step that would fail).
  std::this_thread::sleep_for(1100ms);
  std::uint64_t now = ConnectionId(*db);
  EXPECT_NE(now, 0u);
  // ConnectionId also expects its query to succeed, so a different id shows that the dead
  // connection was replaced without the caller seeing an error.
  EXPECT_NE(now, victim);
  EXPECT_TRUE(db->RunText("SELECT 1").ok());
}

// During an outage a statement that needs a new connection fails at once
// instead of dialling anew each time; the pool is back soon after the server.
TEST(Pool, AnOutageBacksOffDialsAndRecovers) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  // Built from the real host and port before the options are pointed at the relay, so the pool
  // reaches the server only through it.
  testsupport::TcpRelay relay(o.host, o.port);
  o.host = "127.0.0.1";
  o.port = relay.Port();
  o.max_open = 4;
  // With delays doubling from 50 ms up to this cap, dials fall near 0, 50, 150, 350, 650 and 950
  // ms of the outage: about six in the one-second loop below.
  o.max_dial_backoff = 300ms;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Run("SELECT 1 AS one").ok());

  relay.Cut();
  int failed = 0;
  auto end = std::chrono::steady_clock::now() + 1s;
  int statements = 0;
  for (; std::chrono::steady_clock::now() < end; ++statements) {
    if (!db->Run("SELECT 1 AS one").ok()) ++failed;
  }
  EXPECT_EQ(failed, statements);
  // More than 100 failures in one second mean that a statement does not wait out the delay before
  // the next dial.
  EXPECT_GT(statements, 100);
  // 50, 100, 200, then 300 ms apart: a handful of dials in a second, not one per statement.
  EXPECT_LE(relay.Refused(), 10) << statements << " statements";
  EXPECT_EQ(db->Stats().open, 0u) << "no slot is lost to the failures";

  relay.Restore();
  bool back = false;
  // The pool may still be waiting out a delay of up to 300 ms when the relay returns, so early
  // failures are allowed and the attempts go on for about two seconds.
  for (int i = 0; i < 100 && !back; ++i) {
    back = db->Run("SELECT 1 AS one").ok();
    if (!back) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(back);
  // All slots work again.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (db->Run("SELECT SLEEP(0.1) AS s").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(Pool, WaitingForABusyConnectionHasADeadline) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_open = 1;
  o.acquire_timeout = 200ms;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  std::thread busy([&] { EXPECT_TRUE(db->Run("SELECT SLEEP(1.5) AS s").ok()); });
  // Gives the other thread time to take the only connection. The wait below then runs out about
  // 400 ms after the start, long before the 1.5 s sleep ends.
  std::this_thread::sleep_for(200ms);
  models::Result r = db->Run("SELECT 1 AS one");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("no free connection within 200 ms"), std::string::npos) << r.error;
  busy.join();
  // A wait that timed out must not use up the slot: the pool serves statements again once the
  // connection is free.
  EXPECT_TRUE(db->Run("SELECT 1 AS one").ok());
}

TEST_F(DbTest, BoundTextsStayDataAndRoundTripUnchanged) {
  // Each text goes in as a bound argument and must come back byte for byte. The one with a NUL
  // passes its length of 8, and the last is 6 MiB plus three bytes, so a cut at the end would
  // show.
  const std::string tricky[] = {
      "it's \"quoted\" \\ back\\slash",
      "'; DROP TABLE message; -- ",
      "emoji 😀👍🏽 and 中文 and \xF0\x9F\x90\xB1",
      std::string("nul\0byte", 8),
      std::string(6 << 20, 'x') + "end",  // several MiB in one value
  };
  for (const std::string& text : tricky) {
    SCOPED_TRACE(text.substr(0, 40));
    db->SetStatementLog(false);
    models::Result ins = db->Run("INSERT INTO message (content, visitor_id) VALUES (?, ?)", {text, "v1"});
    ASSERT_TRUE(ins.ok()) << ins.error;
    EXPECT_EQ(ins.affected, 1u);
    EXPECT_GT(ins.insert_id, 0u);
    models::Result got = db->Run("SELECT content, id FROM message WHERE id = ?", {ins.insert_id});
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].Text("content"), text);
    EXPECT_EQ(got.rows[0].Uint("id"), ins.insert_id);
  }
  // Pasted into the SQL, this text would make the condition true for the rows inserted above;
  // bound, it is a visitor id that nobody has.
  models::Result injected = db->Run("SELECT id FROM message WHERE visitor_id = ?", {"x' OR '1'='1"});
  ASSERT_TRUE(injected.ok());
  EXPECT_TRUE(injected.rows.empty());
}

TEST_F(DbTest, NullsNumbersAndListsBind) {
  // The negative number is -(2^53 + 1), which a double cannot hold exactly, and the unsigned one
  // is 2^64 - 1, beyond the signed range. Both would change if they were bound through the wrong
  // type.
  models::Result r = db->Run("SELECT ? AS n, ? AS i, ? AS u, ? AS d, NULL AS z",
                             {nullptr, std::int64_t{-9007199254740993}, std::uint64_t{18446744073709551615u}, 2.5});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(r.rows[0].IsNull("n"));
  EXPECT_EQ(r.rows[0].Int("i"), -9007199254740993);
  EXPECT_EQ(r.rows[0].Text("u"), "18446744073709551615");
  EXPECT_EQ(r.rows[0].Text("d"), "2.5");
  EXPECT_TRUE(r.rows[0].IsNull("z"));
  // A column that was not selected reads as null instead of raising an error.
  EXPECT_TRUE(r.rows[0].IsNull("not selected"));

  for (const char* v : {"a", "b", "c"}) db->Run("INSERT INTO message (visitor_id) VALUES (?)", {v});
  EXPECT_EQ(db->Run("SELECT id FROM message WHERE visitor_id in (?)", {models::TextList({"a", "c", "zz"})}).rows.size(),
            2u);
  models::Result none = db->Run("SELECT id FROM message WHERE visitor_id in (?)", {Arg::List({})});
  EXPECT_TRUE(none.ok()) << none.error;
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(DbTest, SessionDateTimesFollowTheProcessZone) {
  // Two zones far apart: at most one of them can be the server's own.
  for (const char* zone : {"Asia/Kolkata", "America/New_York"}) {
    SCOPED_TRACE(zone);
    const char* old = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer be valid after setenv changes the
    // variable.
    std::string saved = old ? old : "";
    ::setenv("TZ", zone, 1);
    ::tzset();
    // A new pool is opened under the changed zone, so that no session from before the change is
    // reused.
    auto pool = OpenPool(TestOptions());
    models::Result r = pool->Run("SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s') AS now");
    std::tm tm{};
    bool parsed = r.rows.size() == 1 && strptime(r.rows[0].Text("now").c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Lets mktime work out daylight saving itself. The zero left by the initialiser would claim
    // standard time and put New York an hour off in summer.
    tm.tm_isdst = -1;
    std::time_t server_local = std::mktime(&tm);
    // The zone belongs to the whole process, so it is put back before the assertion, which may
    // leave the test, but after mktime, which needs the test zone.
    if (old) {
      ::setenv("TZ", saved.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    ASSERT_TRUE(parsed) << r.error;
    EXPECT_LE(std::abs(std::difftime(server_local, std::time(nullptr))), 5.0)
        << "NOW() of the session is " << r.rows[0].Text("now") << ", not the local time of " << zone;
  }
}

TEST_F(DbTest, StatementLogShowsArgumentsMasksSecretsAndErrors) {
  db->SetStatementLog(true);
  testsupport::CaptureStdout();
  // This value is masked because it is bound as Secret; the digest in the last statement is masked
  // by its form alone.
  db->Run("SELECT ? AS a, ? AS b", {models::Secret("top-secret-digest"), "visible"});
  db->Run("SELECT * FROM no_such_table WHERE x = ?", {1});
  db->RunText("SELECT 'e10adc3949ba59abbe56e057f20f883e' AS digest");
  std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(out.find("top-secret-digest"), std::string::npos) << out;
  EXPECT_EQ(out.find("e10adc3949ba59abbe56e057f20f883e"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT '***' AS a, 'visible' AS b"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:1]"), std::string::npos) << out;
  EXPECT_NE(out.find("Error 1146"), std::string::npos) << out;
  // Each statement writes exactly one line, including the one that failed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

// A statement the server refused took no effect and may be tried again
// (in parts); one whose connection was lost while it ran may have.
TEST_F(DbTest, ARefusedStatementIsToldFromOneWhoseOutcomeIsUnknown) {
  db->SetStatementLog(false);
  models::Result fine = db->Run("INSERT INTO message (content, visitor_id) VALUES (?, ?)", {"ok", "v1"});
  EXPECT_TRUE(fine.ok() && !fine.refused) << fine.error;
  // One statement fails on its bound value, which is not valid UTF-8, and the other on its missing
  // table. Both are errors the server answered with, so both count as refused.
  for (auto [sql, arg] : {std::pair{"INSERT INTO message (content, visitor_id) VALUES (?, 'v1')", "bad \xff byte"},
                          std::pair{"SELECT * FROM no_such_table WHERE id = ?", "1"}}) {
    models::Result r = db->Run(sql, {arg});
    EXPECT_FALSE(r.ok()) << sql;
    EXPECT_TRUE(r.refused) << r.error;
  }

  models::DbOptions o = TestOptions();
  // With a single connection, the id read below is surely the one that the long statement runs on.
  o.max_open = 1;
  auto pool = OpenPool(o);
  auto killer = OpenPool(TestOptions());
  ASSERT_TRUE(pool && killer);
  const std::uint64_t victim = ConnectionId(*pool);
  std::thread kill([&] {
    // Leaves time for the five-second sleep to begin, so that the connection is lost while the
    // statement runs and not before it.
    std::this_thread::sleep_for(300ms);
    killer->RunText("KILL " + std::to_string(victim));
  });
  models::Result lost = pool->Run("SELECT SLEEP(?) AS s", {5});
  kill.join();
  // Had the pool run the statement again on a new connection, the sleep would have completed and
  // ok() would be true.
  EXPECT_FALSE(lost.ok());
  EXPECT_FALSE(lost.refused) << lost.error;
}

TEST_F(DbTest, ExecuteRunsDdlAndReportsErrors) {
  // Execute returns the error text, which is empty on success.
  EXPECT_EQ(models::Execute(store, "CREATE TABLE scratch_t (id int)"), "");
  EXPECT_EQ(models::Execute(store, "INSERT INTO scratch_t VALUES (1)"), "");
  EXPECT_EQ(models::Execute(store, "DROP TABLE scratch_t"), "");
  std::string error = models::Execute(store, "CREATE TABLE broken (");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(error.rfind("Error 1064", 0), 0u) << error;
}

TEST_F(DbTest, SharedDbSwapReachesTheNewDatabaseAndKeepsTheOldUsable) {
  common::Mysql other;
  ASSERT_EQ(models_test::CreateExtraSchema("_swap", &other), "");
  models::Connect(store, *models_test::TestSchema());
  auto old = store.SharedDB();
  ASSERT_TRUE(old);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      // The handle is fetched anew in each round and held until the round ends, so a swap in
      // between cannot close the pool under a running statement.
      auto current = store.SharedDB();
      current->SetStatementLog(false);
      if (!current->Run("SELECT DATABASE() AS d").ok()) ++failures;
    }
  });
  // The pauses on both sides of the swap let the reader run statements against each of the two
  // databases.
  std::this_thread::sleep_for(50ms);
  models::Connect(store, other);
  std::this_thread::sleep_for(50ms);
  stop = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  auto now = store.SharedDB();
  ASSERT_NE(now, old);
  now->SetStatementLog(false);
  old->SetStatementLog(false);
  EXPECT_EQ(now->Run("SELECT DATABASE() AS d").rows.at(0).Text("d"), other.Database);
  // The old pool lives as long as someone holds it, and it keeps answering from its own schema.
  EXPECT_EQ(old->Run("SELECT DATABASE() AS d").rows.at(0).Text("d"), models_test::TestSchema()->Database);

  common::Mysql wrong = other;
  wrong.Password += "-wrong";
  testsupport::CaptureStderr();
  EXPECT_THROW(models::Connect(store, wrong), models::ConnectError);
  EXPECT_NE(testsupport::CapturedStderr().find("Access denied"), std::string::npos);
  EXPECT_EQ(store.SharedDB(), now);
}

}  // namespace

// A statement text that a connection has prepared before is not prepared again;
// one that failed is prepared afresh and works on.
TEST(Pool, StatementsArePreparedOncePerConnection) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  // The prepare counter and the temporary table below both belong to one session, so all
  // statements have to share one connection.
  o.max_open = 1;
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  auto prepares = [&] {
    // Sent as plain text, so that reading the counter does not add a prepare of its own.
    models::Result r = db->RunText("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return r.ok() && !r.rows.empty() ? r.rows[0].Uint("Value") : ~0ull;
  };
  const auto before = prepares();
  for (int i = 0; i < 5; ++i) {
    models::Result r = db->Run("SELECT ? AS v", {i});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.rows.at(0).Int("v"), i);
  }
  EXPECT_EQ(prepares() - before, 1u);

  ASSERT_TRUE(db->RunText("CREATE TEMPORARY TABLE once (k INT PRIMARY KEY)").ok());
  const char* insert = "INSERT INTO once (k) VALUES (?)";
  EXPECT_TRUE(db->Run(insert, {1}).ok());
  // The statement is already prepared when it fails, so the next insert shows that a failure does
  // not leave it unusable. Keys 1 and 2 make the final count 2.
  EXPECT_FALSE(db->Run(insert, {1}).ok()) << "duplicate key";
  EXPECT_TRUE(db->Run(insert, {2}).ok());
  EXPECT_EQ(db->Run("SELECT COUNT(*) AS n FROM once").rows.at(0).Int("n"), 2);
}

// A session setting is sent once per connection and holds for the statements after it.
TEST(Pool, SessionSetupIsSentOncePerConnection) {
  TARVO_REQUIRE_DB();
  models::DbOptions o = TestOptions();
  o.max_open = 1;
  o.log_statements = true;
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink refers to logged and mu, which are declared before the pool and so outlive it.
  o.log_sink = [&](const models::StatementLogEntry& e) {
    std::lock_guard lock(mu);
    logged.push_back(e.statement);
  };
  auto db = OpenPool(o);
  ASSERT_TRUE(db);
  auto sent = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::count(logged.begin(), logged.end(), text);
  };
  for (int i = 0; i < 3; ++i) {
    models::Result r = db->RunWithSetup("SET @tag = 'first'", "SELECT @tag AS tag, ? AS i", {i});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.rows.at(0).Text("tag"), "first");
  }
  // Three runs but one send: the connection remembers which setting it has.
  EXPECT_EQ(sent("SET @tag = 'first'"), 1);
  models::Result r = db->RunWithSetup("SET @tag = 'second'", "SELECT @tag AS tag");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.rows.at(0).Text("tag"), "second") << "another setting is sent";
  r = db->RunWithSetup("SET @tag = 'first'", "SELECT @tag AS tag");
  EXPECT_EQ(r.rows.at(0).Text("tag"), "first") << "and the first one again after it";
  // Only the latest setting is remembered, so going from first to second and back sends the first
  // one twice.
  EXPECT_EQ(sent("SET @tag = 'first'"), 2);
}
