// The bytes of an alert mail and their form on the wire (SMTP DATA).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// True when the text holds a CR or an LF: such a text must not become a header
// value or an envelope address, where it would start a new header or command.
bool HasLineBreak(std::string_view text);

// The message exactly as it is sent: From, To (addresses joined with ","), the
// subject as one UTF-8 Base64 encoded word (so no text of the subject can end
// the header), the HTML content type, a blank line, the body unchanged, CR LF.
std::string SmtpMessage(const std::string& from, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body);

// The message as DATA carries it: every line ends in CR LF (a bare LF becomes
// CR LF), a line that starts with "." gets a second one, and the final
// "." line ends it.
std::string SmtpDataBlock(std::string_view message);

// The initial response of AUTH PLAIN: Base64 of "" NUL user NUL password.
std::string SmtpPlainAuth(std::string_view user, std::string_view password);

}  // namespace tools
