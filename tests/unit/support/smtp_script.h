// A scripted mail server for tests of the mail client: it answers like a
// real one, records what the client said, and can refuse or fall silent at
// any step.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "script_server.h"

namespace testsupport {

struct SmtpBehaviour {
  std::string ehlo_reply = "250-test.example\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000000\r\n";
  std::string fail_step;   // "greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "."
  std::string fail_reply;  // what the server answers there; empty: it says nothing more
};

struct SmtpSeen {
  std::vector<std::string> commands;
  std::string data;  // the DATA lines as sent, each with CR LF
};

inline std::string smtpVerb(const std::string& line) {
  std::string verb = line.substr(0, line.find_first_of(" :"));
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  return verb;
}

inline void PlaySmtp(ScriptPeer& peer, const SmtpBehaviour& b, SmtpSeen& seen) {
  // False when this step is the one that fails; the server then waits for the client to leave.
  auto answer = [&](const std::string& step, const std::string& normal) {
    if (step != b.fail_step) {
      peer.Send(normal);
      return true;
    }
    if (!b.fail_reply.empty()) peer.Send(b.fail_reply);
    peer.WaitForClose();
    return false;
  };
  if (!answer("greeting", "220 test.example ESMTP\r\n")) return;
  while (auto line = peer.ReadLine()) {
    seen.commands.push_back(*line);
    const std::string verb = smtpVerb(*line);
    bool go_on = true;
    if (verb == "EHLO") {
      go_on = answer("EHLO", b.ehlo_reply);
    } else if (verb == "HELO") {
      go_on = answer("HELO", "250 test.example\r\n");
    } else if (verb == "AUTH") {
      go_on = answer("AUTH", "235 2.7.0 Authentication successful\r\n");
    } else if (verb == "MAIL") {
      go_on = answer("MAIL", "250 2.1.0 Ok\r\n");
    } else if (verb == "RCPT") {
      go_on = answer("RCPT", "250 2.1.5 Ok\r\n");
    } else if (verb == "DATA") {
      go_on = answer("DATA", "354 End data with <CR><LF>.<CR><LF>\r\n");
      while (go_on) {
        auto data = peer.ReadLine();
        if (!data) return;
        if (*data == ".") break;
        seen.data += *data + "\r\n";
      }
      go_on = go_on && answer(".", "250 2.0.0 Ok: queued\r\n");
    } else if (verb == "QUIT") {
      peer.Send("221 2.0.0 Bye\r\n");
      return;
    } else {
      peer.Send("502 5.5.2 Error: command not recognized\r\n");
    }
    if (!go_on) return;
  }
}

}  // namespace testsupport
