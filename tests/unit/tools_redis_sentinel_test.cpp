// The Redis client with its master found through Sentinel: a real sentinel
// for a failover, a fake one where the test must decide what it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "tools/redis.h"
#include "tools/redis_sentinel.h"
#include "tools/redis_subscriber.h"

namespace {

using namespace std::chrono_literals;
using tools::HostPort;
using tools::Redis;
using tools::RedisAddress;
using tools::RedisSentinels;

Redis::Options fast() { return Redis::Options{.timeout = 300ms, .first_pause = 20ms, .longest_pause = 100ms}; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

HostPort local(int port) { return {"127.0.0.1", port}; }

// A plain client of one instance, for looking at it behind the client's back.
std::optional<tools::RedisReply> ask(int port, const Redis::Command& command) {
  RedisAddress a;
  a.port = port;
  Redis direct(a, fast());
  if (!direct.Start()) return std::nullopt;
  return direct.Run(command);
}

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
    EXPECT_EQ(error.empty(), c.want.has_value()) << c.text;
  }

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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSentinel() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void Names(int master_port) { master_ = master_port; }
  int Asked() const { return asked_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      pollfd in{conn, POLLIN, 0};
      char buf[512];
      ssize_t n = ::poll(&in, 1, 1000) > 0 ? ::recv(conn, buf, sizeof buf, 0) : 0;
      if (n > 0 && std::string_view(buf, n).find("get-master-addr-by-name") != std::string_view::npos) {
        ++asked_;
        const std::string port = std::to_string(master_.load());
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
  testsupport::RedisServer b;
  testsupport::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(a.Port())});
  FakeSentinel sentinel;
  sentinel.Names(replica.Port());
  Redis redis(RedisAddress{}, fast(), RedisSentinels{.nodes = {local(sentinel.Port())}, .master = "mymaster"});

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
  const int asked = sentinel.Asked();
  EXPECT_FALSE(redis.Run({"SET", "k", "refused"}).has_value());
  ASSERT_TRUE(eventually([&] { return redis.Up() && redis.Address().port == b.Port(); }));
  EXPECT_GT(sentinel.Asked(), asked);
  ASSERT_TRUE(redis.Run({"SET", "k", "on b"}));
  EXPECT_EQ(ask(b.Port(), {"GET", "k"})->str, "on b");
}

TEST(RedisSentinelTest, FollowsAFailoverWhileTheOldMasterStillAnswers) {
  testsupport::RedisServer master;
  testsupport::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.Port())});
  testsupport::TempDir dir("sentinel");
  const std::string conf = dir.Write("sentinel.conf",
                                     "sentinel monitor mymaster 127.0.0.1 " + std::to_string(master.Port()) + " 1\n"
                                     "sentinel down-after-milliseconds mymaster 1000\n"
                                     "sentinel failover-timeout mymaster 3000\n");
  testsupport::RedisServer sentinel({}, "redis-sentinel", conf);
  // The first sentinel listed is down: the next one is asked.
  RedisSentinels sentinels{.nodes = {local(testsupport::FreeTcpPort()), local(sentinel.Port())}, .master = "mymaster"};
  Redis redis(RedisAddress{}, fast(), sentinels);
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(redis.Address().port, master.Port());
  EXPECT_EQ(redis.Shown(), "master mymaster at 127.0.0.1:" + std::to_string(master.Port()));

  std::atomic<int> subscriptions{0};
  tools::RedisSubscriber listener(redis, {"pushes"}, [](const std::string&, const std::string&) {},
                                  [&] { ++subscriptions; });
  listener.Start();
  ASSERT_TRUE(eventually([&] { return subscriptions.load() == 1; }));
  ASSERT_EQ(subscribers(master.Port(), "pushes"), 1);

  // A failover by hand: the old master is not down, so no connection breaks;
  // it even stays a master for a moment. Only +switch-master tells.
  ASSERT_TRUE(eventually([&] {
    auto r = ask(sentinel.Port(), {"SENTINEL", "FAILOVER", "mymaster"});
    return r && r->kind == tools::RedisReply::Kind::Status;
  }));
  ASSERT_TRUE(eventually([&] { return redis.Address().port == replica.Port(); }));
  ASSERT_TRUE(eventually([&] {
    auto r = redis.Run({"SET", "after", "failover"});
    return r && !r->IsError();
  }));
  EXPECT_EQ(ask(replica.Port(), {"GET", "after"})->str, "failover");
  // The subscriber moved with it.
  EXPECT_TRUE(eventually([&] { return subscribers(replica.Port(), "pushes") == 1; }));
  EXPECT_EQ(subscribers(master.Port(), "pushes"), 0);
}

}  // namespace
