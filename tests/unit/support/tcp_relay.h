// A TCP relay on 127.0.0.1 in front of a server, for tests that need the
// server to go away and come back: Cut() drops every relayed connection and
// turns new ones away (counting them), Restore() relays again.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Listens on a loopback port and joins each accepted connection to a new one made to the target,
// copying bytes both ways. One accept thread dials the target and starts a thread per pair; that
// thread closes the pair's two sockets when either side ends. mu_ guards live_ and pipes_, while
// the flags and the refusal count are atomics because the test's thread and the accept thread both
// touch them. The destructor ends accepting first, then cuts and joins the pairs.
class TcpRelay {
 public:
  TcpRelay(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 128);
    // The port was left 0, so bind picks a free one; reading the address back is how Port() learns
    // it.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    local_port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TcpRelay() {
    // AcceptLoop returns only when accept fails with this flag up, so it is set before the
    // shutdown that makes accept fail.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    Cut();
    std::vector<std::thread> pipes;
    {
      // Each Pipe takes mu_ before it ends, so the threads are moved out under the lock and joined
      // without it; joining under it would deadlock.
      std::lock_guard lock(mu_);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
    ::close(listener_);
  }

  std::string Port() const { return std::to_string(local_port_); }
  // Connections turned away while cut.
  int Refused() const { return refused_.load(); }

  void Cut() {
    cut_ = true;
    std::lock_guard lock(mu_);
    // Shutdown wakes the pair's poll but leaves the descriptors open for Pipe to close.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  void Restore() { cut_ = false; }

 private:
  void AcceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      if (cut_) {
        ++refused_;
        ::close(client);
        continue;
      }
      int server = Dial();
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      live_.push_back(client);
      live_.push_back(server);
      pipes_.emplace_back([this, client, server] { Pipe(client, server); });
    }
  }

  int Dial() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
  }

  void Pipe(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open;) {
      if (::poll(fds, 2, 200) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // End of stream, an error or a short send on one side ends both directions.
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    // Erasing and closing under one lock keeps Cut() from shutting down a descriptor number that
    // has since been reused.
    std::lock_guard lock(mu_);
    std::erase(live_, a);
    std::erase(live_, b);
    ::close(a);
    ::close(b);
  }

  std::string host_, port_;
  int listener_ = -1;
  unsigned short local_port_ = 0;
  std::atomic<bool> cut_{false}, stopping_{false};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::vector<int> live_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace testsupport
