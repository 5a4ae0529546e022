/*
 * Builds the mail text, its dot-stuffed DATA form and the AUTH PLAIN response as plain strings,
 * with no input or output; callers must refuse line breaks in addresses themselves.
 */
#include "tools/smtp_message.h"

#include <openssl/crypto.h>

#include "tools/base64.h"

namespace tools {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string SmtpMessage(const std::string& from, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body) {
  std::string recipients;
  for (const std::string& address : to) {
    if (!recipients.empty()) recipients += ',';
    recipients += address;
  }
  std::string message;
  message.reserve(from.size() + recipients.size() + subject.size() * 4 / 3 + body.size() + 96);
  message += "From: " + from + "\r\n";
  message += "To: " + recipients + "\r\n";
  message += "Subject: =?UTF-8?B?" + Base64StdEncode(subject) + "?=\r\n";
  message += "Content-Type: text/html; charset=UTF-8\r\n\r\n";
  message += body;
  message += "\r\n";
  return message;
}

std::string SmtpDataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  // Starts true so that a dot at the very beginning is doubled too. "a\n.b" becomes
  // "a\r\n..b\r\n.\r\n"; an empty message gives just ".\r\n".
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string SmtpPlainAuth(std::string_view user, std::string_view password) {
  std::string raw;
  raw.reserve(user.size() + password.size() + 2);
  // Appended as a char, since a "\0" literal would add nothing.
  raw += '\0';
  raw += user;
  raw += '\0';
  raw += password;
  std::string encoded = Base64StdEncode(raw);
  // Wipes the joined password with a call the compiler may not drop; the returned Base64 still
  // holds it.
  OPENSSL_cleanse(raw.data(), raw.size());
  return encoded;
}

}  // namespace tools
