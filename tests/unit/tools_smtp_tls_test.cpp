// The mail client against a real SMTP server (npm smtp-server, run by node
// from the end-to-end suite's packages) with a certificate authority that
// the test makes: STARTTLS, the certificate check, AUTH PLAIN, the bytes that
// arrive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "support/temp_dir.h"
#include "tools/smtp.h"
#include "tools/smtp_message.h"

namespace {

constexpr const char* kPeerPassword = "peer-password";  // the one the peer accepts

// node smtp_peer.mjs DIR FLAGS..., read as JSON lines.
class SmtpPeer {
 public:
  // Starts node with a pipe on its input and one on its output, then waits for the "listening"
  // event, which carries the port. The flags follow the directory on the command line.
  explicit SmtpPeer(const std::vector<std::string>& flags = {}) {
    int in[2], out[2];
    // Close-on-exec drops the child's spare pipe ends, while the copies made by dup2 stay open.
    // Otherwise the child would hold the write end of its own input and never see it close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(TARVO_SOURCE_DIR) + "/tests/e2e/lib/smtp_peer.mjs";
    const std::string dir = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                                 const_cast<char*>(dir.c_str())};
      for (const std::string& flag : flags) argv.push_back(const_cast<char*>(flag.c_str()));
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_peer_ = in[1];
    from_peer_ = out[0];
    // Starting node may take longer than the usual wait. If it cannot be run, the child exits, its
    // output closes and Next returns at once instead of after 20 seconds.
    auto listening = Next(std::chrono::seconds(20));
    if (!listening || (*listening)["event"] != "listening") {
      throw std::runtime_error("the SMTP peer did not start (node and tests/e2e/node_modules needed)");
    }
    port_ = (*listening)["port"].get<int>();
  }

  ~SmtpPeer() {
    ::close(to_peer_);  // the peer ends when its input closes
    int status = 0;
    // Gives the peer up to 50 * 100 ms = 5 seconds to end by itself.
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100000);
    // If the loop has already reaped the child, this call returns -1 and the kill is skipped; 0
    // means it is still running.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_peer_);
  }

  // The next event, or nothing after `wait`.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // A fixed deadline, because a line may arrive in pieces and each piece must not restart the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read can bring several events. With "A\nB\nC" in the buffer, this call returns A, the
      // next returns B without polling, and C waits for its line end.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_peer_, POLLIN, 0};
      // The time left must be checked first, as poll takes a negative timeout to mean no limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(from_peer_, chunk, sizeof chunk);
      // 0 means the peer closed its output, so no further event can come.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The host can be chosen because the certificate is checked against the name the client was
  // given, not the machine it reaches.
  std::string Address(const std::string& host = "localhost") const { return host + ":" + std::to_string(port_); }
  std::string File(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  // Initialised before the constructor body, which passes its path to the peer, and removed only
  // after the destructor body has waited for the process.
  testsupport::TempDir dir_{"smtp-peer"};
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  int port_ = 0;
  std::string buffer_;
};

// Names the authority in the options, so these tests need not touch the environment.
tools::SmtpOptions trusting(const std::string& ca_file) {
  tools::SmtpOptions options;
  options.timeout = std::chrono::seconds(10);
  options.ca_file = ca_file;
  return options;
}

TEST(SendSmtpTlsTest, StartTlsThenPlainLogInWithTheDeploymentsAuthority) {
  SmtpPeer peer;
  ::setenv("TARVO_SMTP_CA_FILE", peer.File("ca.pem").c_str(), 1);
  // Settings read before now would hide the new variable. This call passes no options, so the
  // authority can come only from there.
  common::ResetForTest();
  const std::string body = "<p>Bob: hi &amp; bye</p>\r\n.\r\n.starts with a dot";
  tools::SmtpResult r =
      tools::SendSmtp(peer.Address(), "kefu@example.com", kPeerPassword, {"kefu@example.com"}, "[通知]Bob", body);
  ::unsetenv("TARVO_SMTP_CA_FILE");
  // Undone before the ASSERT below, which leaves the test at once on failure and would let the
  // setting reach later tests.
  common::ResetForTest();
  ASSERT_TRUE(r.ok) << r.error;

  auto auth = peer.Next();
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["event"], "auth");
  EXPECT_EQ((*auth)["method"], "PLAIN");
  EXPECT_EQ((*auth)["username"], "kefu@example.com");
  EXPECT_EQ((*auth)["password"], kPeerPassword);
  EXPECT_EQ((*auth)["secure"], true);

  auto mail = peer.Next();
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)["event"], "mail");
  EXPECT_EQ((*mail)["from"], "kefu@example.com");
  EXPECT_EQ((*mail)["to"], nlohmann::json::array({"kefu@example.com"}));
  EXPECT_EQ((*mail)["secure"], true);
  // Compared with the message before dot-stuffing: the server strips the added dots, so the body's
  // "." and ".starts" lines must come back as written.
  EXPECT_EQ((*mail)["data"], tools::SmtpMessage("kefu@example.com", {"kefu@example.com"}, "[通知]Bob", body));
}

TEST(SendSmtpTlsTest, CertificateThatIsNotTrustedForTheHostIsRefused) {
  SmtpPeer peer;
  struct Case {
    const char* what;
    std::string address, ca_file;
  };
  // The last case uses the right authority, so only the name check can refuse it.
  const Case cases[] = {
      {"signed by an authority the client does not know", peer.Address(), peer.File("other-ca.pem")},
      {"checked against the system's authorities", peer.Address(), ""},
      {"issued for another name than the host part", peer.Address("127.0.0.1"), peer.File("ca.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tools::SmtpResult r = tools::SendSmtp(c.address, "kefu@example.com", kPeerPassword, {"kefu@example.com"},
                                          "[通知]x", "x", trusting(c.ca_file));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("smtp: certificate of ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("not trusted"), std::string::npos) << r.error;
  }
  // Events come in order: had a refused attempt logged in or sent a mail, it
  // would show before this mail's log-in.
  ASSERT_TRUE(tools::SendSmtp(peer.Address(), "kefu@example.com", kPeerPassword, {"kefu@example.com"}, "ok", "ok",
                              trusting(peer.File("ca.pem")))
                  .ok);
  auto first = peer.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["event"], "auth");
  EXPECT_EQ((*first)["secure"], true);
}

TEST(SendSmtpTlsTest, WrongPasswordIsReportedWithoutThePassword) {
  SmtpPeer peer;
  // Must differ from the password the peer accepts, and be unusual enough to search for in the
  // error.
  const std::string wrong = "not-the-password";
  tools::SmtpResult r = tools::SendSmtp(peer.Address(), "kefu@example.com", wrong, {"kefu@example.com"}, "s", "b",
                                        trusting(peer.File("ca.pem")));
  EXPECT_FALSE(r.ok);
  // Only the code is compared, as the words after it are the server's own.
  EXPECT_EQ(r.error.rfind("smtp: AUTH: 535", 0), 0u) << r.error;
  EXPECT_EQ(r.error.find(wrong), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find(tools::SmtpPlainAuth("kefu@example.com", wrong)), std::string::npos) << r.error;
}

TEST(SendSmtpTlsTest, ServerWithoutStartTls) {
  // Offering neither STARTTLS nor AUTH after EHLO: nothing is sent.
  {
    SmtpPeer peer({"--no-tls", "--no-auth"});
    tools::SmtpResult r = tools::SendSmtp(peer.Address(), "kefu@example.com", kPeerPassword, {"kefu@example.com"},
                                          "s", "b", trusting(peer.File("ca.pem")));
    EXPECT_FALSE(r.ok);
    // The missing AUTH is what gets reported, not the missing encryption.
    EXPECT_EQ(r.error, "smtp: server doesn't support AUTH");
  }
  // Offering AUTH without STARTTLS: the password goes in the clear only
  // because the server is this machine.
  {
    SmtpPeer peer({"--no-tls"});
    tools::SmtpResult r = tools::SendSmtp(peer.Address(), "kefu@example.com", kPeerPassword, {"kefu@example.com"},
                                          "s", "b", trusting(peer.File("ca.pem")));
    ASSERT_TRUE(r.ok) << r.error;
    auto auth = peer.Next();
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)["event"], "auth");
    // Confirms that the log-in really went over the plain connection.
    EXPECT_EQ((*auth)["secure"], false);
  }
}

}  // namespace
