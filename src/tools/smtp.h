// Sending one mail through an SMTP server (submission with STARTTLS and
// AUTH PLAIN), as the mail alerts need it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tools {

struct SmtpResult {
  bool ok = false;
  std::string error;  // when not ok; never carries the password
};

struct SmtpOptions {
  // Bounds the connection and each reply and write, so that a server that
  // stops answering frees the thread.
  std::chrono::milliseconds timeout{30000};
  // Authorities that the server's certificate is checked against; "" for the
  // system's.
  std::string ca_file;
};

// Sends `body` (HTML) with `subject` from `from` to `to` through the server
// at `address` ("host:port", "[v6]:port"), logging in as `from` with
// `password`. Greets with EHLO (HELO when EHLO is refused), switches to TLS
// when the server offers STARTTLS, and after EHLO requires AUTH. A sender or
// recipient holding CR or LF is refused before any connection is made. The
// password is sent only over TLS or to this machine.
SmtpResult SendSmtp(const std::string& address, const std::string& from, const std::string& password,
                    const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                    const SmtpOptions& options);

// The same with the deployment's CA file (TARVO_SMTP_CA_FILE) and the
// default time limit.
SmtpResult SendSmtp(const std::string& address, const std::string& from, const std::string& password,
                    const std::vector<std::string>& to, const std::string& subject, const std::string& body);

}  // namespace tools
