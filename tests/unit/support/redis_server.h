// A throw-away redis-server on a free loopback port, for the tests of the
// parts that several servers share. Nothing is saved to disk.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; Start passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace testsupport {

// sin_port stays 0, which makes the kernel choose a free port, and getsockname then reads the
// choice back. The socket is closed before returning so that the server can bind the port itself.
inline int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The port is chosen once, at construction, so Url() stays valid across Stop and Start and a test
// can watch a client reconnect. pid_ tells whether a child is running, which makes a repeated
// Start or Stop harmless.
class RedisServer {
 public:
  RedisServer() : RedisServer(std::vector<std::string>{}) {}
  // `extra` options after the usual ones; a sentinel is "redis-sentinel" with
  // its configuration file `first`.
  explicit RedisServer(std::vector<std::string> extra, std::string program = "redis-server", std::string first = "")
      : port_(FreeTcpPort()), program_(std::move(program)), first_(std::move(first)), extra_(std::move(extra)) {
    Start();
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts (again) on the same port, empty, and waits until it accepts.
  void Start() {
    if (pid_ > 0) return;
    std::vector<std::string> args{program_};
    // Redis takes a configuration file only as the first argument, ahead of the options.
    if (!first_.empty()) args.push_back(first_);
    const std::vector<std::string> usual{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--protected-mode", "no", "--loglevel", "warning"};
    args.insert(args.end(), usual.begin(), usual.end());
    // The extra options come last, so one such as --loglevel replaces the usual value given before
    // it.
    args.insert(args.end(), extra_.begin(), extra_.end());
    // These pointers borrow the strings in args, which therefore must not change until the spawn.
    // The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start redis-server");
    // The spawn returns before the server listens, so this tries to connect up to 200 times, 10 ms
    // apart, for about two seconds of waiting.
    for (int i = 0; i < 200; ++i) {
      if (accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("redis-server did not start");
  }

  // Kills it at once, as a crash would.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Cleared after the child is reaped, so that Start can spawn again and the destructor does
    // nothing after an explicit Stop.
    pid_ = -1;
  }

 private:
  // Each probe uses a new socket, because one whose connect failed cannot be relied on for another
  // try.
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  int port_;
  std::string program_;
  std::string first_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
