// A TCP server on the loopback interface that plays one scripted
// conversation: the test's function reads the client's lines and writes the
// answers. Every read gives up after a few seconds, so a test cannot hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

class ScriptPeer {
 public:
  explicit ScriptPeer(int fd) : fd_(fd) {}

  // The next line without its CR LF; nothing when the client closed or went quiet.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Waits until the client closes (or a few seconds pass).
  void WaitForClose() {
    while (ReadLine()) {
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

class ScriptServer {
 public:
  using Script = std::function<void(ScriptPeer&)>;

  // Listens on `host` (an IPv4 loopback address) and plays `script` with
  // the first client.
  explicit ScriptServer(Script script, const char* host = "127.0.0.1") {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      accepted_ = true;
      ScriptPeer peer(fd);
      script(peer);
      ::close(fd);
      std::lock_guard lock(done_mu_);
      done_ = true;
      done_cv_.notify_all();
    });
  }

  ~ScriptServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // Whether a client connected (meaningful once the client is done).
  bool accepted() const { return accepted_; }

  // Waits until a client came and the script ended; false after `wait`.
  bool WaitDone(std::chrono::milliseconds wait) {
    std::unique_lock lock(done_mu_);
    return done_cv_.wait_for(lock, wait, [this] { return done_; });
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace testsupport
