// One connection to a mail server: plain TCP that may switch to TLS, read as
// SMTP replies, with a time limit on every step.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace tools::smtp {

// A failed step; the text names the step and never carries a secret.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // without the code and its separator
  // "250 first line" (the other lines of a multi-line reply left out).
  std::string Text() const;
};

class Conn {
 public:
  // Resolves host and connects to the first address that answers within
  // `timeout`; `timeout` also bounds each later read of a reply and each write.
  Conn(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Reply ReadReply();
  void Write(std::string_view bytes);

  // Switches to TLS, checking the server's certificate against `host` (a name
  // or an address) with the authorities of `ca_file`, or the system's when it
  // is empty.
  void StartTls(const std::string& host, const std::string& ca_file);
  bool Secure() const { return ssl_ != nullptr; }

 private:
  using Clock = std::chrono::steady_clock;
  void waitFor(short events, Clock::time_point deadline, const char* what);
  std::size_t readSome(char* buffer, std::size_t size, Clock::time_point deadline);
  std::string readLine(Clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;  // bytes read but not yet taken
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace tools::smtp
