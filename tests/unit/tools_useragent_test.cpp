/*
 * Runs IsMobile over a table of user agents, both real-looking ones and bare words, with the
 * answer expected for each.
 */
#include "tools/useragent.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IsMobileTest, RecognisesMobileWordsInAnyCase) {
  struct Case {
    std::string agent;
    bool mobile;
  };
  // The words match in any case and anywhere in the text, but must be complete: "Mobil" fails, and
  // so does "Opera  Mini" with its two spaces, while "OPERA MINI" passes. An iPad without the word
  // "Mobile" does not count as mobile.
  const Case cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148", true},
      {"Mozilla/5.0 (Linux; android 14; Pixel 8)", true},
      {"Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0 like Mac OS X)", true},
      {"Opera/9.80 (J2ME/MIDP; OPERA MINI/9.80)", true},
      {"BlackBerry9700/5.0.0.351", true},
      {"Mozilla/5.0 (webOS/1.4.0; U; en-US)", true},
      {"UCWEB/2.0 (Java; U; MIDP-2.0)", true},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Blazer 4.0)", true},
      {"Mozilla/4.0 (PSP (PlayStation Portable); 2.00)", true},
      {"MOBILE", true},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", false},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Version/17.0 Safari/605.1.15", false},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) Safari/604.1", false},
      {"Opera  Mini", false},
      {"Mobil", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(tools::IsMobile(c.agent), c.mobile);
  }
}

}  // namespace
