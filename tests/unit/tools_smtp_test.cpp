// The mail client against scripted servers: the dialogue, refusals at each
// step, servers that stop answering, and what never goes on the wire.
#include "tools/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/smtp_script.h"
#include "tools/base64.h"
#include "tools/smtp_message.h"

namespace {

using testsupport::ScriptPeer;
using testsupport::ScriptServer;
using testsupport::SmtpBehaviour;
using testsupport::SmtpSeen;

// Distinctive enough that finding it in an error text can only mean a leak.
constexpr const char* kPassword = "pa55-word";

struct Outcome {
  tools::SmtpResult result;
  SmtpSeen seen;
  bool connected = false;
};

// Plays one whole mail: the server thread follows `b` and records into `out.seen` while the client
// runs on this thread. `out` is declared outside the block because the server thread writes to it
// until it is joined. The fixed body has bare LF ends, a lone dot, a line starting with two dots
// and no final line break.
Outcome send(const SmtpBehaviour& b, const std::string& from = "kefu@example.com",
             std::vector<std::string> to = {"kefu@example.com"}, const char* host = "127.0.0.1",
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Outcome out;
  {
    ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, b, out.seen); }, host);
    tools::SmtpOptions options;
    options.timeout = timeout;
    out.result = tools::SendSmtp(std::string(host) + ":" + std::to_string(server.port()), from, kPassword, to,
                                 "[通知]Bob", "<p>hello</p>\n.\n..dots", options);
    // Has to be read here, as the server is gone after the block.
    out.connected = server.accepted();
  }  // joins the server thread, so `seen` is complete
  return out;
}

// Looks for the AUTH PLAIN form as well, because Base64 hides the password from a plain search.
// That form depends on the sender, so this fits only mails from the default address.
void expectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find(tools::SmtpPlainAuth("kefu@example.com", kPassword)), std::string::npos) << text;
}

TEST(SendSmtpTest, FullDialogueOverLoopback) {
  Outcome out = send({});
  ASSERT_TRUE(out.result.ok) << out.result.error;
  const std::vector<std::string> expected = {
      "EHLO localhost",
      "AUTH PLAIN " + tools::SmtpPlainAuth("kefu@example.com", kPassword),
      "MAIL FROM:<kefu@example.com>",
      "RCPT TO:<kefu@example.com>",
      "DATA",
      "QUIT",
  };
  EXPECT_EQ(out.seen.commands, expected);
  // The lines up to the final ".", dot-stuffed and with CR LF line ends.
  EXPECT_EQ(out.seen.data,
            "From: kefu@example.com\r\nTo: kefu@example.com\r\nSubject: =?UTF-8?B?W+mAmuefpV1Cb2I=?=\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n<p>hello</p>\r\n..\r\n...dots\r\n");
}

TEST(SendSmtpTest, HeloWhenEhloIsRefusedAndThenNoLogIn) {
  SmtpBehaviour b;
  // HELO announces no extensions, so the client cannot learn of AUTH and sends the mail without
  // logging in. Each recipient gets a RCPT of its own, while the To header names both.
  b.ehlo_reply = "502 5.5.1 EHLO not implemented\r\n";
  Outcome out = send(b, "kefu@example.com", {"one@example.com", "two@example.com"});
  ASSERT_TRUE(out.result.ok) << out.result.error;
  const std::vector<std::string> expected = {
      "EHLO localhost",          "HELO localhost", "MAIL FROM:<kefu@example.com>", "RCPT TO:<one@example.com>",
      "RCPT TO:<two@example.com>", "DATA",         "QUIT",
  };
  EXPECT_EQ(out.seen.commands, expected);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(out.seen.data.rfind("From: kefu@example.com\r\nTo: one@example.com,two@example.com\r\n", 0), 0u);
}

TEST(SendSmtpTest, EhloWithoutAuthFailsBeforeAnyMail) {
  SmtpBehaviour b;
  // A hyphen after the code announces another line and a space marks the last, so this is a single
  // reply that offers 8BITMIME alone.
  b.ehlo_reply = "250-test.example\r\n250 8BITMIME\r\n";
  Outcome out = send(b);
  EXPECT_FALSE(out.result.ok);
  EXPECT_EQ(out.result.error, "smtp: server doesn't support AUTH");
  EXPECT_EQ(out.seen.commands, std::vector<std::string>{"EHLO localhost"});
}

TEST(SendSmtpTest, PasswordNeverSentInTheClearToAnotherHost) {
  // 127.0.0.2 reaches this machine but is not named as it, so it stands for
  // a remote server that offers no STARTTLS.
  Outcome out = send({}, "kefu@example.com", {"kefu@example.com"}, "127.0.0.2");
  EXPECT_FALSE(out.result.ok);
  EXPECT_EQ(out.result.error, "smtp: unencrypted connection");
  EXPECT_EQ(out.seen.commands, std::vector<std::string>{"EHLO localhost"});
}

TEST(SendSmtpTest, RefusalAtEachStepIsReportedWithTheServersWords) {
  struct Case {
    std::string step, reply, error;
  };
  // "." is the reply to the finished body, reported under DATA like the command itself. Of the
  // two-line RCPT reply only the first line's text is kept, with its "550-" shown as "550 ".
  const Case cases[] = {
      {"greeting", "554 5.3.2 no service\r\n", "smtp: greeting: 554 5.3.2 no service"},
      {"AUTH", "535 5.7.8 Authentication credentials invalid\r\n",
       "smtp: AUTH: 535 5.7.8 Authentication credentials invalid"},
      {"MAIL", "553 5.7.1 Sender address rejected\r\n", "smtp: MAIL FROM: 553 5.7.1 Sender address rejected"},
      {"RCPT", "550-5.1.1 No such user\r\n550 5.1.1 here\r\n", "smtp: RCPT TO: 550 5.1.1 No such user"},
      {"DATA", "554 5.5.1 No valid recipients\r\n", "smtp: DATA: 554 5.5.1 No valid recipients"},
      {".", "552 5.3.4 Message too big\r\n", "smtp: DATA: 552 5.3.4 Message too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SmtpBehaviour b;
    b.fail_step = c.step;
    b.fail_reply = c.reply;
    Outcome out = send(b);
    EXPECT_FALSE(out.result.ok);
    EXPECT_EQ(out.result.error, c.error);
    expectNoSecret(out.result.error);
    // After a refusal the client hangs up without a QUIT.
    EXPECT_EQ(std::count(out.seen.commands.begin(), out.seen.commands.end(), "QUIT"), 0);
  }
}

TEST(SendSmtpTest, ServerThatStopsAnsweringTimesOut) {
  for (const char* step : {"greeting", "EHLO", "AUTH", "RCPT", "."}) {
    SCOPED_TRACE(step);
    SmtpBehaviour b;
    b.fail_step = step;  // no reply at all from here on
    // The short limit keeps five silent servers from costing five seconds each. The error is the
    // same at each step and does not name it.
    Outcome out = send(b, "kefu@example.com", {"kefu@example.com"}, "127.0.0.1", std::chrono::milliseconds(300));
    EXPECT_FALSE(out.result.ok);
    EXPECT_EQ(out.result.error, "smtp: read: timed out");
  }
}

TEST(SendSmtpTest, ConnectionThatIsNeverAcceptedTimesOut) {
  // A listener that never accepts, with its queue filled: the next SYN is dropped.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> queued;
  // Linux still queues a connection with a backlog of 0, so several are opened to be sure the
  // queue is full.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect whose SYN is dropped would otherwise hold up this loop.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    queued.push_back(fd);
  }
  tools::SmtpOptions options;
  options.timeout = std::chrono::milliseconds(300);
  tools::SmtpResult r = tools::SendSmtp("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "a@x", kPassword,
                                        {"a@x"}, "s", "b", options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("smtp: cannot connect to 127.0.0.1:", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(SendSmtpTest, LineBreaksInAddressesAreRefusedWithoutConnecting) {
  struct Case {
    std::string from;
    std::vector<std::string> to;
  };
  // The break is tried in the sender, in a recipient that is not the first, and as a lone CR at
  // the very end.
  const Case cases[] = {
      {"kefu@example.com\r\nRCPT TO:<x@evil.example>", {"kefu@example.com"}},
      {"kefu@example.com", {"ok@example.com", "x@evil.example>\nDATA"}},
      {"kefu@example.com\r", {"kefu@example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Outcome out = send({}, c.from, c.to);
    EXPECT_FALSE(out.result.ok);
    EXPECT_EQ(out.result.error, "smtp: A line must not contain CR or LF");
    // Shows that the check comes before the connect, not merely before the first command.
    EXPECT_FALSE(out.connected);
  }
}

TEST(SendSmtpTest, AddressesThatNameNoServer) {
  // Among these, "::1:25" is refused because an IPv6 address without brackets leaves the port
  // unclear, and "localhost:smtp" because service names are not looked up.
  for (const char* address : {"", "localhost", "localhost:", ":25", "::1:25", "localhost:smtp"}) {
    SCOPED_TRACE(address);
    tools::SmtpResult r = tools::SendSmtp(address, "a@x", kPassword, {"a@x"}, "s", "b", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("smtp: address must be host:port", 0), 0u) << r.error;
  }
  // A port where nobody listens: the one a closed server just gave up.
  int port;
  { port = ScriptServer([](ScriptPeer&) {}).port(); }
  // The temporary server was destroyed at the end of its statement, so the port is closed by now.
  tools::SmtpResult r = tools::SendSmtp("127.0.0.1:" + std::to_string(port), "a@x", kPassword, {"a@x"}, "s", "b", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("smtp: cannot connect to 127.0.0.1:", 0), 0u) << r.error;
}

TEST(SendSmtpTest, DataAfterStartTlsGoAheadIsRefused) {
  // Bytes that arrive with the "go ahead" were not protected by TLS.
  SmtpSeen seen;
  tools::SmtpResult r;
  {
    ScriptServer server([&](ScriptPeer& peer) {
      peer.Send("220 test.example ESMTP\r\n");
      // Takes the client's EHLO without recording it, which is why only STARTTLS is expected in
      // `seen`.
      if (!peer.ReadLine()) return;
      peer.Send("250-test.example\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
      if (auto line = peer.ReadLine()) seen.commands.push_back(*line);
      // One Send, so the extra lines arrive along with the go-ahead. A client that kept them in
      // its buffer would take them for the reply to its EHLO inside TLS.
      peer.Send("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n");
      // Keeps the connection open, so the client's error cannot come from a server that hung up.
      peer.WaitForClose();
    });
    tools::SmtpOptions options;
    options.timeout = std::chrono::seconds(5);
    r = tools::SendSmtp("127.0.0.1:" + std::to_string(server.port()), "a@x", kPassword, {"a@x"}, "s", "b", options);
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "smtp: unexpected data before the TLS handshake");
  EXPECT_EQ(seen.commands, std::vector<std::string>{"STARTTLS"});
}

}  // namespace
