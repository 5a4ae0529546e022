/*
 * Sends one mail over a fresh connection: checks the arguments, builds the message, connects, then
 * works through greeting, hello, optional TLS, login, envelope and data in the order SMTP demands.
 * Session pairs each command with the reply codes it accepts and throws Failure on another;
 * SendSmtp catches that at the top, so callers get its text in an SmtpResult. Conn closes the
 * socket on both paths when it goes out of scope.
 */
#include "tools/smtp.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "common/settings.h"
#include "tools/smtp_conn.h"
#include "tools/smtp_message.h"

namespace tools {

namespace {

using smtp::Conn;
using smtp::Failure;
using smtp::Reply;

constexpr const char* kHelloName = "localhost";

struct Endpoint {
  std::string host;
  std::string port;
};

// Splits at the last colon, so "[::1]:25" gives host "::1" and port "25", while "::1:25" is
// refused. The port must be digits and not empty; its range is not checked here.
std::optional<Endpoint> splitAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (host.empty()) return std::nullopt;
  return Endpoint{host, port};
}

// Exact, case-sensitive match against the endpoint's host text; no name is resolved.
bool isLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The keywords a server announced in its EHLO reply (the first line is its greeting).
std::set<std::string> extensions(const Reply& reply) {
  std::set<std::string> keywords;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    // Only the first word counts: "auth PLAIN LOGIN" is stored as "AUTH". With no space, find
    // gives npos and substr takes the whole line.
    keywords.insert(upper(line.substr(0, line.find(' '))));
  }
  return keywords;
}

class Session {
 public:
  explicit Session(Conn& conn) : conn_(conn) {}

  // Sends a command and fails unless the reply code is one of `want`.
  Reply Command(std::string_view line, std::string_view step, std::initializer_list<int> want) {
    conn_.Write(std::string(line) + "\r\n");
    return Expect(step, want);
  }

  Reply Expect(std::string_view step, std::initializer_list<int> want) {
    Reply reply = conn_.ReadReply();
    if (std::find(want.begin(), want.end(), reply.code) == want.end()) {
      throw Failure("smtp: " + std::string(step) + ": " + reply.Text());
    }
    return reply;
  }

  // EHLO, or HELO when the server refuses it. The EHLO reply, or nothing after HELO.
  std::optional<Reply> Hello() {
    conn_.Write(std::string("EHLO ") + kHelloName + "\r\n");
    Reply reply = conn_.ReadReply();
    if (reply.code == 250) return reply;
    Command(std::string("HELO ") + kHelloName, "HELO", {250});
    return std::nullopt;
  }

 private:
  Conn& conn_;
};

void converse(Conn& conn, const Endpoint& endpoint, const std::string& from, const std::string& password,
              const std::vector<std::string>& to, const std::string& message, const SmtpOptions& options) {
  Session session(conn);
  session.Expect("greeting", {220});
  std::optional<Reply> ehlo = session.Hello();
  // After HELO there is no list of extensions, so ehlo is empty and both the TLS and the login
  // steps are skipped.
  if (ehlo && extensions(*ehlo).count("STARTTLS")) {
    session.Command("STARTTLS", "STARTTLS", {220});
    conn.StartTls(endpoint.host, options.ca_file);
    // The keywords read before the handshake came over plain text and are replaced; servers
    // commonly announce AUTH only once TLS is on.
    ehlo = session.Command(std::string("EHLO ") + kHelloName, "EHLO", {250});
  }
  if (ehlo) {
    if (!extensions(*ehlo).count("AUTH")) throw Failure("smtp: server doesn't support AUTH");
    // Tested before the AUTH line is built, since PLAIN is only Base64 and readable by whoever
    // sees the bytes.
    if (!conn.Secure() && !isLocalHost(endpoint.host)) throw Failure("smtp: unencrypted connection");
    session.Command("AUTH PLAIN " + SmtpPlainAuth(from, password), "AUTH", {235});
  }
  session.Command("MAIL FROM:<" + from + ">", "MAIL FROM", {250});
  // One refused recipient throws and ends the delivery before DATA, so the mail is handed over for
  // all of them or for none. 251 means that the server will forward.
  for (const std::string& address : to) session.Command("RCPT TO:<" + address + ">", "RCPT TO", {250, 251});
  session.Command("DATA", "DATA", {354});
  // Written without Command: the block brings its own final "." line, and the 250 that follows is
  // the server taking charge of the mail.
  conn.Write(SmtpDataBlock(message));
  session.Expect("DATA", {250});
  // The mail is accepted; how the server takes the goodbye changes nothing.
  try {
    session.Command("QUIT", "QUIT", {221});
  } catch (const Failure&) {
  }
}

}  // namespace

SmtpResult SendSmtp(const std::string& address, const std::string& from, const std::string& password,
                    const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                    const SmtpOptions& options) {
  const std::string message = SmtpMessage(from, to, subject, body);
  if (HasLineBreak(from)) return {false, "smtp: A line must not contain CR or LF"};
  for (const std::string& address_to : to) {
    if (HasLineBreak(address_to)) return {false, "smtp: A line must not contain CR or LF"};
  }
  if (to.empty()) return {false, "smtp: no recipient"};
  std::optional<Endpoint> endpoint = splitAddress(address);
  if (!endpoint) return {false, "smtp: address must be host:port: " + address};
  try {
    Conn conn(endpoint->host, endpoint->port, options.timeout);
    converse(conn, *endpoint, from, password, to, message, options);
    return {true, {}};
  } catch (const Failure& e) {
    return {false, e.what()};
  }
}

SmtpResult SendSmtp(const std::string& address, const std::string& from, const std::string& password,
                    const std::vector<std::string>& to, const std::string& subject, const std::string& body) {
  SmtpOptions options;
  options.ca_file = common::SmtpCaFile();
  return SendSmtp(address, from, password, to, subject, body, options);
}

}  // namespace tools
