#include "tools/redis.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "controller/redis_captcha.h"
#include "models/redis_turn.h"
#include "support/redis_server.h"
#include "tools/limits.h"
#include "tools/redis_limits.h"

namespace {

using namespace std::chrono_literals;
using tools::ParseRedisUrl;
using tools::Redis;
using tools::RedisReply;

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
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->db, c.db);
  }
  auto secret = ParseRedisUrl("redis://:s3cret@h:1");
  EXPECT_EQ(secret->Shown(), "h:1");  // what logs show: no password

  for (const char* bad : {"http://h", "h:6379", "redis://", "redis://h:0", "redis://h:70000", "redis://h:x",
                          "redis://h/db", "redis://:pw@"}) {
    std::string error;
    EXPECT_FALSE(ParseRedisUrl(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

Redis::Options fast() { return Redis::Options{.timeout = 300ms, .first_pause = 20ms, .longest_pause = 100ms}; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(RedisClientTest, CommandsPipelinesAndScripts) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());

  auto set = redis.Run({"SET", "k", std::string("a\0b", 3)});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, RedisReply::Kind::Status);
  auto got = redis.Run({"GET", "k"});
  EXPECT_EQ(got->str, std::string("a\0b", 3));  // binary-safe
  EXPECT_TRUE(redis.Run({"GET", "missing"})->IsNil());
  EXPECT_TRUE(redis.Run({"LPUSH", "k", "x"})->IsError());  // wrong type: an answer, not a lost Redis
  EXPECT_TRUE(redis.Up());

  auto replies = redis.Pipeline({{"RPUSH", "l", "1", "2"}, {"LRANGE", "l", "0", "-1"}, {"INCR", "n"}});
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].integer, 2);
  EXPECT_EQ(tools::ReplyTexts((*replies)[1]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*replies)[2].integer, 1);

  tools::RedisScript script("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  EXPECT_EQ(redis.Eval(script, {"n"}, {"5"})->integer, 6);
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

  server.Stop();
  EXPECT_FALSE(redis.Run({"GET", "k"}).has_value());
  EXPECT_FALSE(redis.Up());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(redis.Run({"GET", "k"}).has_value());
  // No call waits for a connect timeout while Redis is known to be gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);

  server.Start();
  ASSERT_TRUE(eventually([&] { return redis.Up(); }));
  EXPECT_TRUE(eventually([&] { return backs.load() == 1; }));
  auto got = redis.Run({"GET", "k"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsNil());  // a new, empty Redis
}

TEST(RedisClientTest, StartWithoutRedisRetriesInTheBackground) {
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
  std::mt19937 rng(7);
  for (unsigned count : {0u, 1u, 2u, 5u}) {
    for (std::int64_t window : {0, 1, 2, 10}) {
      const std::string key = "diff:" + std::to_string(count) + ":" + std::to_string(window);
      std::int64_t now = 1'700'000'000;
      for (int i = 0; i < 60; ++i) {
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
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t), true);
  EXPECT_EQ(on_b.Take("sendmessage:1.2.3.4", 1, 2, t), true);
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t + 1), false);  // counted on b, refused on a
  EXPECT_EQ(on_b.Take("sendmessage:1.2.3.4", 1, 2, t + 3), true);

  auto ttl = a.Run({"TTL", "tarvo:limit:sendmessage:1.2.3.4"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, tools::NextLocalMidnight(t) - t + 1);

  server.Stop();
  EXPECT_EQ(on_a.Take("sendmessage:1.2.3.4", 1, 2, t + 10), std::nullopt);  // the caller falls back
}

TEST(RedisLimitStoreTest, PastItsCapacityTheIdlestKeysGo) {
  testsupport::RedisServer server;
  Redis redis(*ParseRedisUrl(server.Url()), fast());
  ASSERT_TRUE(redis.Start());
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
  for (std::uint64_t i = 400; i > 0; --i) ids.push_back(i);
  std::vector<int> seen(ids.size(), 0);
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto pos = store.Next(ids);
        std::lock_guard lock(mu);
        if (pos) ++seen[*pos];
      }
    });
  }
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

}  // namespace
