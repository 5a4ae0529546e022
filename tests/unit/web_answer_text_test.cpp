/*
 * Deals with the text of an HTTP answer made from a web::Response, with Beast's serializer as the
 * reference. ByBeast copies status, headers and body into a Beast message and streams it out. The
 * last test hands web::AppendAnswerText responses that it must decline, which means returning
 * false and leaving the caller's string as it was.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/answer_text.h"
#include "web/asio.h"
#include "web/http_date.h"

namespace {

// The answer as Beast writes it when the message is built from the response.
std::string ByBeast(const web::Response& resp, unsigned version, bool keep_alive, bool head) {
  web::http::response<web::http::string_body> msg;
  // Set before keep_alive below, which depends on it: Beast writes "Connection: close" for a 1.1
  // answer that ends the connection, but "Connection: keep-alive" for a 1.0 answer that keeps it.
  msg.version(version);
  // The unsigned overload takes codes that have no name in Beast's enum, such as 299, but throws
  // above 999.
  msg.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers.All()) {
    // insert keeps earlier fields of the same name, so two Set-Cookie headers both stay; set would
    // replace the first.
    if (web::WritableHeader(name, value)) msg.insert(name, value);
  }
  // Asks the response, not the message: a Date of its own that the filter above left out is not
  // replaced by the current time, and the answer then has no Date.
  if (!resp.headers.Has("Date")) msg.set(web::http::field::date, web::HttpDateNow());
  msg.keep_alive(keep_alive);
  if (!web::NoBodyStatus(resp.status)) {
    // The length is that of the full body even for HEAD, where the body itself stays empty.
    // Statuses named by NoBodyStatus get neither.
    msg.content_length(resp.body.size());
    if (!head) msg.body() = resp.body;
  }
  std::ostringstream out;
  out << msg;
  return out.str();
}

// Headers are a list of pairs, not a map, so a row can repeat a name and fix the order, as the one
// with Set-Cookie and set-cookie does.
struct Case {
  const char* what;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Every answer made without Beast has Beast's bytes, for each HTTP version,
// kept-alive state and HEAD.
TEST(AnswerText, SameBytesAsBeast) {
  const std::vector<Case> cases = {
      {"unrouted", 404, {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found"},
      {"json", 200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"code\":200,\"msg\":\"ok\"}"},
      {"redirect", 301, {{"Location", "/login?x=1"}}, ""},
      {"other method", 307, {{"Location", "/a"}}, "x"},
      {"empty error", 500, {}, ""},
      {"no content", 204, {{"X-A", "1"}}, ""},
      {"not modified", 304, {{"ETag", "\"1\""}}, ""},
      {"own date", 200, {{"Date", "Thu, 01 May 2025 00:00:00 GMT"}}, "d"},
      {"broken own date", 200, {{"Date", "x\r\nEvil: 1"}}, "d"},
      {"line breaks dropped", 200, {{"X-Bad", "a\nb"}, {"Bad:Name", "v"}, {"", "v"}, {"X-Good", "g"}}, "b"},
      {"repeated", 200, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Empty", ""}}, "c"},
      {"unknown status", 299, {}, "u"},
      {"continue", 100, {}, ""},
      {"chinese", 200, {{"Content-Type", "text/html; charset=utf-8"}}, "客服"},
  };
  for (const Case& c : cases) {
    web::Response resp;
    resp.status = c.status;
    for (const auto& [name, value] : c.headers) resp.headers.Add(name, value);
    resp.body = c.body;
    // Beast's numbering, major times ten plus minor: 10 is HTTP/1.0 and 11 is HTTP/1.1.
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        for (bool head : {false, true}) {
          std::string text, beast;
          // Twice at most: the clock's second may turn between the two Dates.
          for (int attempt = 0; attempt < 2 && text != beast; ++attempt) {
            text = "kept";
            ASSERT_TRUE(web::AppendAnswerText(resp, version, keep_alive, head, text)) << c.what;
            beast = "kept" + ByBeast(resp, version, keep_alive, head);
          }
          EXPECT_EQ(text, beast)
              << c.what << " version " << version << " keep-alive " << keep_alive << " head " << head;
        }
      }
    }
  }
}

// Answers whose headers Beast merges with its own, file bodies and odd
// versions or statuses are left to Beast, untouched.
TEST(AnswerText, LeavesToBeastWhatItMerges) {
  struct Refused {
    const char* what;
    std::pair<std::string, std::string> header;
    int status;
    unsigned version;
    bool file;
  };
  // Each row has a single reason to be declined. The harmless X-A header stands in where the
  // reason is not a header, and 99 and 1000 lie just outside the accepted statuses 100 to 999.
  const Refused cases[] = {
      {"connection", {"Connection", "close"}, 200, 11, false},
      {"connection in lower case", {"connection", "upgrade"}, 200, 11, false},
      {"content length", {"Content-Length", "3"}, 200, 11, false},
      {"transfer encoding", {"Transfer-Encoding", "chunked"}, 200, 11, false},
      {"file body", {"X-A", "1"}, 200, 11, true},
      {"status over 999", {"X-A", "1"}, 1000, 11, false},
      {"status under 100", {"X-A", "1"}, 99, 11, false},
      {"HTTP/0.9", {"X-A", "1"}, 200, 9, false},
  };
  for (const Refused& c : cases) {
    web::Response resp;
    resp.status = c.status;
    resp.headers.Add(c.header.first, c.header.second);
    // An empty range is enough: that a file is set at all decides, not what it covers.
    if (c.file) resp.file = std::make_shared<web::Response::FileRange>();
    // Starts non-empty so that a partial append or a clear before the refusal would show.
    std::string text = "kept";
    EXPECT_FALSE(web::AppendAnswerText(resp, c.version, true, false, text)) << c.what;
    EXPECT_EQ(text, "kept") << c.what;
  }
}

}  // namespace
