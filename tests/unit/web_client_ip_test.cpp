#include <gtest/gtest.h>

#include "support/web_request.h"
#include "web/trusted_proxies.h"

namespace {

TEST(ClientIp, ForwardingHeadersCountOnlyFromTrustedProxies) {
  web::TrustedProxies proxies;
  EXPECT_EQ(proxies.Set({"10.0.0.1", " 192.168.0.0/16 ", "fd00::/8", "not-an-ip", "10.0.0.0/33"}),
            (std::vector<std::string>{"not-an-ip", "10.0.0.0/33"}));

  struct Case {
    const char* remote;
    std::vector<std::string> xff;  // one entry per header line
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.9", {"1.2.3.4"}, "", "203.0.113.9"},                   // direct client: forged header ignored
      {"10.0.0.1", {"1.2.3.4"}, "", "1.2.3.4"},
      {"10.0.0.1", {"6.6.6.6, 1.2.3.4, 192.168.1.7"}, "", "1.2.3.4"},    // nearest untrusted from the right
      {"10.0.0.1", {"192.168.1.1, 192.168.1.2"}, "", "192.168.1.1"},     // all trusted: the leftmost
      {"10.0.0.1", {"garbage, 1.2.3.4"}, "5.6.7.8", "10.0.0.1"},         // bad entry: the proxy itself, not X-Real-IP
      {"10.0.0.1", {}, "5.6.7.8", "5.6.7.8"},                             // X-Real-IP only without X-Forwarded-For
      {"10.0.0.1", {}, "junk", "10.0.0.1"},
      {"10.0.0.1", {"6.6.6.6", "1.2.3.4, 192.168.1.7"}, "", "1.2.3.4"},  // several header lines form one list
      {"10.0.0.1", {"1.2.3.4", "6.6.6.6"}, "", "6.6.6.6"},
      {"10.0.0.1", {"1.2.3.4", ""}, "", "10.0.0.1"},                      // an empty line is an invalid entry
      {"10.0.0.1", {}, "", "10.0.0.1"},
      {"fd00::1", {"2001:db8::5"}, "", "2001:db8::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " / " + (c.xff.empty() ? "" : c.xff.back()));
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& line : c.xff) headers.emplace_back("X-Forwarded-For", line);
    if (*c.real_ip) headers.emplace_back("X-Real-IP", c.real_ip);
    auto req = testsupport::MakeRequest("GET", "/", headers, "", c.remote);
    EXPECT_EQ(proxies.ClientIp(req), c.want);
  }
}

TEST(ClientIp, WithoutTrustedProxiesItIsTheRemoteAddress) {
  web::TrustedProxies none;
  auto req = testsupport::MakeRequest("GET", "/", {{"X-Forwarded-For", "1.2.3.4"}}, "", "127.0.0.1");
  EXPECT_EQ(none.ClientIp(req), "127.0.0.1");
}

}  // namespace
