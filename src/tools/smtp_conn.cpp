/*
 * Runs one non-blocking socket as if it were blocking: each operation tries its call first and,
 * when that would block, polls in waitFd until the socket is ready or the deadline passes.
 * readSome fetches bytes from the socket or from TLS, readLine cuts them into lines by way of
 * buffer_, and ReadReply joins lines into one Reply. StartTls sets ssl_, after which the same
 * reads and writes go through OpenSSL. A Failure can leave the stream at an unknown point, so the
 * connection should then be dropped.
 */
#include "tools/smtp_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tools/sigpipe.h"

namespace tools::smtp {

namespace {

// A reply longer than this is not a mail server speaking.
constexpr std::size_t kMaxReply = 64 * 1024;

// Reports the oldest queued OpenSSL error and empties the queue, because SSL_get_error looks at
// this thread's queue and a leftover entry would distort a later call.
std::string sslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string("smtp: ") + what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  return text;
}

bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The time left is worked out anew on each round, so interrupted polls cannot stretch the limit.
// When poll returns 0, the next round throws. POLLERR and POLLHUP also count as ready; the
// caller's next socket call then brings out the error.
void waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Failure(std::string("smtp: ") + what + ": timed out");
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) throw Failure(std::string("smtp: ") + what + ": " + std::strerror(errno));
  }
}

// A connected non-blocking socket, or -1 with the reason in `error`.
int connectTo(const addrinfo& a, std::chrono::steady_clock::time_point deadline, std::string* error) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return fd;
  int err = errno;
  // A non-blocking connect normally reports EINPROGRESS. The outcome comes when the socket turns
  // writable and has to be fetched with SO_ERROR, because writable alone does not mean connected.
  if (err == EINPROGRESS) {
    try {
      waitFd(fd, POLLOUT, deadline, "connect");
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } catch (const Failure&) {
      // Kept as a code rather than rethrown, so that the descriptor is closed below and the caller
      // can go on to the next address.
      err = ETIMEDOUT;
    }
  }
  if (err == 0) return fd;
  *error = std::strerror(err);
  ::close(fd);
  return -1;
}

}  // namespace

std::string Reply::Text() const {
  std::string text = std::to_string(code);
  if (!lines.empty()) text += " " + lines.front();
  return text;
}

Conn::Conn(const std::string& host, const std::string& port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw Failure("smtp: cannot resolve " + host + ": " + gai_strerror(rc));
  }
  std::string error = "no address";
  // One deadline for all addresses: time spent on the first is gone for the next. It starts after
  // getaddrinfo, whose own duration it does not bound.
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) fd_ = connectTo(*a, deadline, &error);
  freeaddrinfo(found);
  if (fd_ < 0) throw Failure("smtp: cannot connect to " + host + ":" + port + ": " + error);
}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void Conn::waitFor(short events, Clock::time_point deadline, const char* what) {
  waitFd(fd_, events, deadline, what);
}

// Returns at least one byte or throws; the end of the stream is a Failure, not a 0.
std::size_t Conn::readSome(char* buffer, std::size_t size, Clock::time_point deadline) {
  SigpipeBlock no_sigpipe;  // a TLS read may write (alerts, key updates)
  for (;;) {
    if (ssl_ != nullptr) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return n;
      // SSL_read_ex returns 0 on failure, hence the 0 here. The result says which way TLS needs
      // the socket, so a read may have to wait for writability.
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) {
        waitFor(POLLIN, deadline, "read");
      } else if (err == SSL_ERROR_WANT_WRITE) {
        waitFor(POLLOUT, deadline, "read");
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        throw Failure("smtp: connection closed by the server");
      } else {
        throw Failure(sslError("read"));
      }
      continue;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw Failure("smtp: connection closed by the server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(POLLIN, deadline, "read");
    } else if (errno != EINTR) {
      throw Failure(std::string("smtp: read: ") + std::strerror(errno));
    }
  }
}

std::string Conn::readLine(Clock::time_point deadline) {
  for (;;) {
    if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Bounds a line that never ends; ReadReply bounds the sum of many lines.
    if (buffer_.size() > kMaxReply) throw Failure("smtp: reply too long");
    char chunk[4096];
    buffer_.append(chunk, readSome(chunk, sizeof chunk, deadline));
  }
}

Reply Conn::ReadReply() {
  // The whole reply, however many lines, must come within one time limit.
  const Clock::time_point deadline = Clock::now() + timeout_;
  Reply reply;
  std::size_t size = 0;
  for (;;) {
    std::string line = readLine(deadline);
    size += line.size();
    if (size > kMaxReply) throw Failure("smtp: reply too long");
    const bool well_formed = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                             std::isdigit(static_cast<unsigned char>(line[1])) &&
                             std::isdigit(static_cast<unsigned char>(line[2])) &&
                             (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!well_formed) throw Failure("smtp: malformed reply from the server");
    const int code = std::stoi(line.substr(0, 3));
    // Lines of one reply must agree on the code: "250-SIZE" then "250 HELP" gives code 250 with
    // the lines "SIZE" and "HELP", the space marking the last.
    if (reply.code != 0 && code != reply.code) throw Failure("smtp: malformed reply from the server");
    reply.code = code;
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

void Conn::Write(std::string_view bytes) {
  SigpipeBlock no_sigpipe;  // OpenSSL's writes do not use MSG_NOSIGNAL
  const Clock::time_point deadline = Clock::now() + timeout_;
  // A write may take only part of the bytes: remove_prefix drops what went out and the loop sends
  // the rest. After a would-block the call is repeated with the same pointer and length, as
  // OpenSSL expects of a retried write.
  while (!bytes.empty()) {
    std::size_t n = 0;
    if (ssl_ != nullptr) {
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_WRITE) {
          waitFor(POLLOUT, deadline, "write");
        } else if (err == SSL_ERROR_WANT_READ) {
          waitFor(POLLIN, deadline, "write");
        } else {
          throw Failure(sslError("write"));
        }
        continue;
      }
    } else {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          waitFor(POLLOUT, deadline, "write");
        } else if (errno != EINTR) {
          throw Failure(std::string("smtp: write: ") + std::strerror(errno));
        }
        continue;
      }
      n = static_cast<std::size_t>(sent);
    }
    bytes.remove_prefix(n);
  }
}

void Conn::StartTls(const std::string& host, const std::string& ca_file) {
  // Bytes that came after the server's "go ahead" were sent before the
  // handshake: taking them as replies would let anyone on the path speak
  // for the server.
  if (!buffer_.empty()) throw Failure("smtp: unexpected data before the TLS handshake");
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) throw Failure(sslError("TLS set-up"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER the handshake itself fails on a bad chain or on a mismatch with the host
  // set below, so nothing is checked after SSL_connect.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                     : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
  if (loaded != 1) throw Failure(sslError(ca_file.empty() ? "system certificates" : "cannot read the CA file"));
  // From here Secure() is true, although the handshake has yet to run; a throw below must
  // therefore end the use of this connection.
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) throw Failure(sslError("TLS set-up"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Addresses are matched against the certificate's IP entries, names against its host names. Only
  // a name is sent as SNI, which does not allow address literals.
  if (isAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) throw Failure(sslError("TLS set-up"));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      throw Failure(sslError("TLS set-up"));
    }
  }
  SigpipeBlock no_sigpipe;
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (;;) {
    if (SSL_connect(ssl_) == 1) return;
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_WANT_READ) {
      waitFor(POLLIN, deadline, "TLS handshake");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waitFor(POLLOUT, deadline, "TLS handshake");
    } else {
      long verify = SSL_get_verify_result(ssl_);
      // A refused certificate also shows up as a general handshake error; the verify result names
      // the cause, such as an expired certificate.
      if (verify != X509_V_OK) {
        ERR_clear_error();
        throw Failure(std::string("smtp: certificate of ") + host + " not trusted: " +
                      X509_verify_cert_error_string(verify));
      }
      throw Failure(sslError("TLS handshake"));
    }
  }
}

}  // namespace tools::smtp
