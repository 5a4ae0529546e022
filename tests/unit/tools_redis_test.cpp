/*
 * Exercises the Redis client and what is built on it (limiter, turn store, captchas, subscriber,
 * Sentinel lookup) against servers the tests start themselves. Where two nodes matter, two
 * clients, a and b, share one server, and what one stores the other must see. The clients run with
 * the short timings of fast(), and states reached in the background are awaited with eventually()
 * instead of a fixed sleep. The Sentinel tests ask either FakeSentinel, whose answer the test
 * sets, or a real sentinel, and use ask() to read one instance past the client under test.
 */
#include "tools/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "controller/redis_captcha.h"
#include "models/redis_turn.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "tools/limits.h"
#include "tools/redis_limits.h"
#include "tools/redis_sentinel.h"
#include "tools/redis_subscriber.h"

namespace {

using namespace std::chrono_literals;
using tools::HostPort;
using tools::ParseRedisUrl;
using tools::Redis;
using tools::RedisAddress;
using tools::RedisReply;
using tools::RedisSentinels;

// The table pins the defaults (port 6379, database 0) and how credentials split. The user ends at
// the first ":", so "app:p:w" gives the password "p:w"; the host begins after the last "@", so
// "u:p@w@h" gives the password "p@w" and the host "h".
TEST(RedisUrlTest, Forms) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0},
      {"redis://cache.internal:6380/2", "cache.internal", 6380, "", "", 2},
      {"redis://:s3cret@h:1", "h", 1, "", "s3cret", 0},
      {"redis://app:p:w@h:7000/", "h", 7000, "app", "p:w", 0},
      {"redis://u:p@w@h", "h", 6379, "u", "p@w", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseRedisUrl(c.url);
    // ASSERT, not EXPECT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->db, c.db);
  }
  auto secret = ParseRedisUrl("redis://:s3cret@h:1");
  EXPECT_EQ(secret->Shown(), "h:1");  // what logs show: no password

  // The bad forms in turn: another scheme, no scheme, no host, port zero, a port above 65535, a
  // port that is no number, a database that is no number, and credentials without a host. Each
  // must also leave a message in error.
  for (const char* bad : {"http://h", "h:6379", "redis://", "redis://h:0", "redis://h:70000", "redis://h:x",
                          "redis://h/db", "redis://:pw@"}) {
    std::string error;
    EXPECT_FALSE(ParseRedisUrl(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }

  // Under Sentinel the URL gives only the credentials and the database.
  auto credentials = ParseRedisUrl("redis://app:pw@/3", nullptr, false);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->host, "");
  EXPECT_EQ(credentials->user, "app");
  EXPECT_EQ(credentials->password, "pw");
  EXPECT_EQ(credentials->db, 3);
  // Passing false lifts the need for a host, not the check of a port that is given.
  EXPECT_FALSE(ParseRedisUrl("redis://:pw@h:x", nullptr, false).has_value());
}

// The 300ms timeout is also the yardstick of the test that measures how fast calls fail. Pauses of
// at most 100ms leave room for many attempts within the limits given to eventually().
Redis::Options fast() { return Redis::Options{.timeout = 300ms, .first_pause = 20ms, .longest_pause = 100ms}; }

// Calls f until it holds or the limit passes. f may run many times, so it must bear repeating, and
// a slow f can overrun the limit.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try: the condition may have come true during the final sleep.
  return f();
}

TEST(RedisClientTest, CommandsPipelinesAndScripts) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());

  // The explicit length 3 matters: built from the bare literal, the string would end at the NUL
  // and hold just "a".
  auto set = redis.Run({"SET", "k", std::string("a\0b", 3)});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, RedisReply::Kind::Status);
  auto got = redis.Run({"GET", "k"});
  EXPECT_EQ(got->str, std::string("a\0b", 3));  // binary-safe
  EXPECT_TRUE(redis.Run({"GET", "missing"})->IsNil());
  EXPECT_TRUE(redis.Run({"LPUSH", "k", "x"})->IsError());  // wrong type: an answer, not a lost Redis
  EXPECT_TRUE(redis.Up());

  // Replies stand in the order of the commands: RPUSH gives the new length 2, LRANGE the two
  // items, and INCR on a missing key gives 1.
  auto replies = redis.Pipeline({{"RPUSH", "l", "1", "2"}, {"LRANGE", "l", "0", "-1"}, {"INCR", "n"}});
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].integer, 2);
  EXPECT_EQ(tools::ReplyTexts((*replies)[1]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*replies)[2].integer, 1);

  // The pipeline left n at 1, so the first run gives 1 + 5 = 6.
  tools::RedisScript script("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  EXPECT_EQ(redis.Eval(script, {"n"}, {"5"})->integer, 6);
  // The flush empties the server's script cache, so Eval has to succeed with a script the server
  // no longer knows. 11, not 16, shows that the increment was applied once.
  redis.Run({"SCRIPT", "FLUSH"});  // as after a restart of Redis
  EXPECT_EQ(redis.Eval(script, {"n"}, {"5"})->integer, 11);
}

TEST(RedisClientTest, AnswersAtOnceWhileRedisIsGoneAndComesBack) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  std::atomic<int> backs{0};
  redis.OnBack([&] { ++backs; });
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(redis.Run({"SET", "k", "v"}));

  // The first call after the stop has to discover the loss; Up() is checked after it for that
  // reason.
  server.Stop();
  EXPECT_FALSE(redis.Run({"GET", "k"}).has_value());
  EXPECT_FALSE(redis.Up());
  // A single wait for the 300ms timeout among these 100 calls would already break the bound.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(redis.Run({"GET", "k"}).has_value());
  // No call waits for a connect timeout while Redis is known to be gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);

  server.Start();
  ASSERT_TRUE(eventually([&] { return redis.Up(); }));
  // Up() may turn true before the callback has run, so the count is awaited as well. It must be 1:
  // the first successful Start() is not a return.
  EXPECT_TRUE(eventually([&] { return backs.load() == 1; }));
  auto got = redis.Run({"GET", "k"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsNil());  // a new, empty Redis
}

TEST(RedisClientTest, StartWithoutRedisRetriesInTheBackground) {
  // A free port has no listener, so the connection is refused. The failed start must not be
  // reported as Redis coming back.
  const int port = testsupport::FreeTcpPort();
  tools::RedisAddress address;
  address.port = port;
  Redis redis(address, fast());
  std::atomic<int> backs{0};
  redis.OnBack([&] { ++backs; });
  EXPECT_FALSE(redis.Start());
  EXPECT_FALSE(redis.Run({"PING"}).has_value());
  EXPECT_EQ(backs.load(), 0);
}

// The shared limiter must make exactly the decisions of the in-process one.
TEST(RedisLimitStoreTest, SameDecisionsAsTheProcessTable) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());
  tools::RedisLimitStore store(redis);
  tools::Limiter local_table;
  // A fixed seed makes a failing sequence repeat on the next run.
  std::mt19937 rng(7);
  for (unsigned count : {0u, 1u, 2u, 5u}) {
    for (std::int64_t window : {0, 1, 2, 10}) {
      // Count and window are part of the key, so each of the 16 pairs starts with an empty history
      // in both limiters.
      const std::string key = "diff:" + std::to_string(count) + ":" + std::to_string(window);
      std::int64_t now = 1'700'000'000;
      for (int i = 0; i < 60; ++i) {
        // Steps of 0 to 3 seconds give several calls in one second as well as gaps shorter and
        // longer than the small windows. Both limiters get the same now, so no clock can make them
        // differ.
        now += std::uniform_int_distribution<int>(0, 3)(rng);
        SCOPED_TRACE(key + " call " + std::to_string(i));
        const bool local = local_table.LimitFreqSingleAt(key, count, window, now);
        ASSERT_EQ(store.Take(key, count, window, now), std::optional<bool>(local));
      }
    }
  }
}

TEST(RedisLimitStoreTest, NodesShareCountsThatEndAtMidnight) {
  testsupport::RedisServer server;
  Redis a(*ParseRedisUrl(server.Url()), fast());
  Redis b(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(a.Start() && b.Start());
  tools::RedisLimitStore on_a(a), on_b(b);
  const std::int64_t t = std::time(nullptr);
  // With count 1 and window 2, two calls at t pass, the one at t + 1 is refused, and the one at t
  // + 3 passes again. The calls alternate between nodes, so separate counts would not give this
  // result.
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t), true);
  EXPECT_EQ(on_b.Take("sendmessage:1.2.3.4", 1, 2, t), true);
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t + 1), false);  // counted on b, refused on a
  EXPECT_EQ(on_b.Take("sendmessage:1.2.3.4", 1, 2, t + 3), true);

  auto ttl = a.Run({"TTL", "tarvo:limit:sendmessage:1.2.3.4"});
  ASSERT_TRUE(ttl);
  // Redis answers -1 for a key without expiry and -2 for a missing key, so a positive value rules
  // out both. If t is 100 seconds before midnight, the upper bound is 101.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, tools::NextLocalMidnight(t) - t + 1);

  server.Stop();
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t + 10), std::nullopt);  // the caller falls back
}

TEST(RedisLimitStoreTest, PastItsCapacityTheIdlestKeysGo) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());
  // Room for three keys: the fourth, k3, must push one out.
  tools::RedisLimitStore store(redis, 3);
  const std::int64_t t = std::time(nullptr);
  ASSERT_EQ(store.Take("k0", 1, 2, t), true);
  ASSERT_EQ(store.Take("k1", 1, 2, t + 1), true);
  ASSERT_EQ(store.Take("k2", 1, 2, t + 2), true);
  ASSERT_EQ(store.Take("k0", 1, 2, t + 3), true);  // k0 used again: k1 is now the idlest
  ASSERT_EQ(store.Take("k3", 1, 2, t + 4), true);
  EXPECT_EQ(redis.Run({"EXISTS", "tarvo:limit:k1"})->integer, 0);
  for (const std::string key : {"tarvo:limit:k0", "tarvo:limit:k2", "tarvo:limit:k3"}) {
    EXPECT_EQ(redis.Run({"EXISTS", key})->integer, 1) << key;
  }
  // k0 was taken at t and t + 3, so a call at t + 5 is still refused. Had k0 been dropped and
  // begun anew, it would pass.
  EXPECT_EQ(store.Take("k0", 1, 2, t + 5), false);  // its count survived
}

TEST(RedisTurnStoreTest, TurnsGoRoundAcrossNodes) {
  testsupport::RedisServer server;
  Redis a(*ParseRedisUrl(server.Url()), fast());
  Redis b(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(a.Start() && b.Start());
  models::RedisTurnStore on_a(a), on_b(b);
  const std::vector<std::uint64_t> ids{7, 5, 3};
  std::vector<std::uint64_t> handed;
  // Next() gives a position in the list, not an id, hence the lookup in ids. Even calls go through
  // a, odd ones through b.
  for (int i = 0; i < 4; ++i) handed.push_back(ids[*(i % 2 ? on_b : on_a).Next(ids)]);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{7, 5, 3, 7}));
  // An account registered meanwhile joins at its place; a removed one restarts the round.
  EXPECT_EQ(on_b.Next({9, 7, 5, 3}), 2u);  // after 7 comes 5
  EXPECT_EQ(on_a.Next({9, 3}), 0u);         // 5 is gone: the first
  EXPECT_EQ(on_a.Next({}), std::nullopt);
}

TEST(RedisTurnStoreTest, ConcurrentCallersNeverShareATurn) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());
  models::RedisTurnStore store(redis);
  std::vector<std::uint64_t> ids;
  // As many ids as calls: 8 threads with 50 calls make 400, one full round.
  for (std::uint64_t i = 400; i > 0; --i) ids.push_back(i);
  std::vector<int> seen(ids.size(), 0);
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Next() runs outside the lock so that the calls really overlap; the mutex guards seen
        // alone. A call without a result is not counted and shows later as a position with 0.
        auto pos = store.Next(ids);
        std::lock_guard lock(mu);
        if (pos) ++seen[*pos];
      }
    });
  }
  // After the joins no thread touches seen, so it is read without the lock.
  for (auto& t : threads) t.join();
  // 400 calls over 400 accounts: each account exactly once.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "position " << i;
}

TEST(RedisCaptchasTest, ACaptchaMadeOnOneNodeIsKnownOnAnother) {
  testsupport::RedisServer server;
  Redis a(*ParseRedisUrl(server.Url()), fast());
  Redis b(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(a.Start() && b.Start());
  controller::RedisCaptchas on_a(a), on_b(b);
  const std::string id = on_a.New();
  EXPECT_EQ(id.size(), controller::CaptchaStore::kIdLength);
  auto digits = on_b.Digits(id);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->size(), controller::CaptchaStore::kDigits);
  EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(on_b.Digits("no-such-captcha"), std::nullopt);
  auto ttl = a.Run({"TTL", "tarvo:captcha:" + id});
  // The lifetime is 600 seconds; the lower bound leaves ten for a slow run.
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);

  // Past its capacity the oldest captcha goes.
  controller::RedisCaptchas small(a, 2);
  const std::string first = small.New();
  const std::string second = small.New();
  small.New();
  EXPECT_EQ(small.Digits(first), std::nullopt);
  EXPECT_TRUE(small.Digits(second).has_value());

  // Without Redis the node keeps its own captchas.
  server.Stop();
  const std::string alone = on_a.New();
  EXPECT_TRUE(on_a.Digits(alone).has_value());
}

// ---- the master found through Sentinel ----

HostPort local(int port) { return {"127.0.0.1", port}; }

// A plain client of one instance, for looking at it behind the client's back.
std::optional<tools::RedisReply> ask(int port, const Redis::Command& command, const std::string& password = "") {
  RedisAddress a;
  a.port = port;
  a.password = password;
  // The client lives for this one command. An empty result means that no connection was made or
  // that the command got no answer.
  Redis direct(a, fast());
  if (!direct.Start()) return std::nullopt;
  return direct.Run(command);
}

// NUMSUB answers with a flat list of channel and count, so one channel gives two elements and the
// count is the second. -1 marks a missing or odd answer, distinct from a real 0.
long long subscribers(int port, const std::string& channel) {
  auto reply = ask(port, {"PUBSUB", "NUMSUB", channel});
  return reply && reply->elements.size() == 2 ? reply->elements[1].integer : -1;
}

TEST(SentinelTextsTest, AddressesAndSwitchMessages) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  } cases[] = {
      {"10.0.0.5:26380", HostPort{"10.0.0.5", 26380}},
      {"sentinel-a", HostPort{"sentinel-a", tools::kSentinelPort}},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:x", std::nullopt},
      {":26379", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(tools::ParseHostPort(c.text, tools::kSentinelPort, &error), c.want) << c.text;
    // The error text must be set exactly when parsing fails.
    EXPECT_EQ(error.empty(), c.want.has_value()) << c.text;
  }

  // The message holds the name, the old address and port, then the new ones; the last two are
  // wanted.
  EXPECT_EQ(tools::SwitchedMaster("mymaster 10.0.0.1 6379 10.0.0.2 6380", "mymaster"), (HostPort{"10.0.0.2", 6380}));
  EXPECT_EQ(tools::SwitchedMaster("other 10.0.0.1 6379 10.0.0.2 6380", "mymaster"), std::nullopt);
  EXPECT_EQ(tools::SwitchedMaster("mymaster 10.0.0.1 6379", "mymaster"), std::nullopt);
  EXPECT_EQ(tools::SwitchedMaster("mymaster 10.0.0.1 6379 10.0.0.2 port", "mymaster"), std::nullopt);
}

// Answers SENTINEL get-master-addr-by-name with the port the test sets and
// closes every other connection (the client's watch of +switch-master).
class FakeSentinel {
 public:
  FakeSentinel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve() never polls a closed descriptor.
  // The join can take about a second if a connected client stays silent.
  ~FakeSentinel() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void Names(int master_port) { master_ = master_port; }
  int Asked() const { return asked_; }

 private:
  // Serves one connection at a time and closes it after at most one answer, so a client has to
  // connect again for its next question.
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50ms limit brings the loop back to stopping_ when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      pollfd in{conn, POLLIN, 0};
      char buf[512];
      ssize_t n = ::poll(&in, 1, 1000) > 0 ? ::recv(conn, buf, sizeof buf, 0) : 0;
      if (n > 0 && std::string_view(buf, n).find("get-master-addr-by-name") != std::string_view::npos) {
        ++asked_;
        // Read once, so the length and the digits in the answer agree even if Names() changes the
        // port meanwhile.
        const std::string port = std::to_string(master_.load());
        // A RESP array of two bulk strings, each preceded by its length: 9 for the address, and
        // for port 6380 the part "$4", then "6380".
        const std::string answer = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
        (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> master_{0};
  std::atomic<int> asked_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(RedisSentinelTest, OnlyAMasterIsUsedAndAReadOnlyAnswerSendsTheClientBackToTheSentinels) {
  testsupport::RedisServer a;
  // b is a master of its own, not a replica of a, so it can take over a's role below.
  testsupport::RedisServer b;
  testsupport::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(a.Port())});
  FakeSentinel sentinel;
  sentinel.Names(replica.Port());
  Redis redis(RedisAddress{}, fast(), RedisSentinels{.nodes = {local(sentinel.Port())}, .master = "mymaster", .password = ""});

  // A sentinel that names a replica (it may not have heard of a failover yet) is not followed.
  EXPECT_FALSE(redis.Start());
  EXPECT_FALSE(redis.Run({"SET", "k", "on the replica"}).has_value());
  sentinel.Names(a.Port());
  ASSERT_TRUE(eventually([&] { return redis.Up(); }));
  EXPECT_EQ(redis.Address().port, a.Port());
  ASSERT_TRUE(redis.Run({"SET", "k", "on a"}));

  // a is demoted without a word from the sentinels (the watch of this fake
  // hears nothing): the write that meets READONLY sends the client to them.
  ASSERT_EQ(ask(a.Port(), {"REPLICAOF", "127.0.0.1", std::to_string(b.Port())})->kind, tools::RedisReply::Kind::Status);
  sentinel.Names(b.Port());
  // Taken before the write, so that a question caused by it counts as new.
  const int asked = sentinel.Asked();
  // Unlike the wrong-type error of LPUSH, which is returned as a reply, a READONLY refusal comes
  // back as no answer.
  EXPECT_FALSE(redis.Run({"SET", "k", "refused"}).has_value());
  ASSERT_TRUE(eventually([&] { return redis.Up() && redis.Address().port == b.Port(); }, 10s));
  EXPECT_GT(sentinel.Asked(), asked);
  ASSERT_TRUE(redis.Run({"SET", "k", "on b"}));
  EXPECT_EQ(ask(b.Port(), {"GET", "k"})->str, "on b");
}

TEST(RedisSentinelTest, FollowsAFailoverWhileTheOldMasterStillAnswers) {
  testsupport::RedisServer master;
  testsupport::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.Port())});
  testsupport::TempDir dir("sentinel");
  // The quorum of 1 lets this single sentinel act alone. Because of requirepass, both the client
  // under test and ask() must give the password.
  const std::string conf = dir.Write("sentinel.conf",
                                     "sentinel monitor mymaster 127.0.0.1 " + std::to_string(master.Port()) + " 1\n"
                                     "sentinel down-after-milliseconds mymaster 1000\n"
                                     "sentinel failover-timeout mymaster 3000\n"
                                     "requirepass pw-of-the-sentinel\n");
  testsupport::RedisServer sentinel({}, "redis-sentinel", conf);
  // The first sentinel listed is down: the next one is asked.
  RedisSentinels sentinels{.nodes = {local(testsupport::FreeTcpPort()), local(sentinel.Port())},
                           .master = "mymaster",
                           .password = "pw-of-the-sentinel"};
  Redis redis(RedisAddress{}, fast(), sentinels);
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(redis.Address().port, master.Port());
  EXPECT_EQ(redis.Shown(), "master mymaster at 127.0.0.1:" + std::to_string(master.Port()));

  std::atomic<int> subscriptions{0};
  tools::RedisSubscriber listener(redis, {"pushes"}, [](const std::string&, const std::string&) {},
                                  [&] { ++subscriptions; });
  listener.Start();
  // The subscription must stand on the old master first, or its move could not be seen.
  ASSERT_TRUE(eventually([&] { return subscriptions.load() == 1; }));
  ASSERT_EQ(subscribers(master.Port(), "pushes"), 1);

  // A failover by hand: the old master is not down, so no connection breaks;
  // it even stays a master for a moment. Only +switch-master tells.
  ASSERT_TRUE(eventually([&] {
    // Sentinel refuses a failover until it knows a usable replica, so the command is repeated
    // until it is accepted.
    auto r = ask(sentinel.Port(), {"SENTINEL", "FAILOVER", "mymaster"}, "pw-of-the-sentinel");
    return r && r->kind == tools::RedisReply::Kind::Status;
  }, 10s));
  ASSERT_TRUE(eventually([&] { return redis.Address().port == replica.Port(); }, 10s));
  // Right after the switch a write can still fail or be refused; repeating this SET does no harm,
  // since it stores the same value.
  ASSERT_TRUE(eventually([&] {
    auto r = redis.Run({"SET", "after", "failover"});
    return r && !r->IsError();
  }));
  EXPECT_EQ(ask(replica.Port(), {"GET", "after"})->str, "failover");
  // The subscriber moved with it.
  EXPECT_TRUE(eventually([&] { return subscribers(replica.Port(), "pushes") == 1; }, 10s));
  // 0, not -1: the old master still answers and has lost its subscriber.
  EXPECT_EQ(subscribers(master.Port(), "pushes"), 0);
}

}  // namespace
