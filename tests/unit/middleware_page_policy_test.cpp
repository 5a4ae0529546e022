/*
 * Checks how ChatFrameAncestors turns a free-text setting into a source list that starts with
 * 'self' and keeps the acceptable entries in their order.
 */
#include "middleware/page_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(ChatFrameAncestors, OnlyOriginsAndTheStarPassFromTheSetting) {
  struct Case {
    const char* setting;
    const char* sources;
  };
  const Case cases[] = {
      {"", "'self'"},
      {"https://shop.example", "'self' https://shop.example"},
      {"https://shop.example/, http://*.tea.example:8443\n\thttp://127.0.0.1:*",
       "'self' https://shop.example/ http://*.tea.example:8443 http://127.0.0.1:*"},
      {"*", "'self' *"},
      // Whatever could end the directive or widen it otherwise is left out.
      {"https://a.example;script-src https://b.example", "'self' https://b.example"},
      {"'unsafe-inline' data: https: shop.example ftp://shop.example", "'self'"},
      {"https://a.example/path https://*.*.example https://a..example https://a.example:123456", "'self'"},
      {"https://a.example\r\nX-Other: 1", "'self' https://a.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(middleware::ChatFrameAncestors(c.setting), c.sources) << c.setting;
}

}  // namespace
