/*
 * Tests the pure text side of message search, without a database: splitting typed text into terms,
 * quoting the terms for full-text and LIKE queries, and cutting a snippet around a match. Two
 * local helpers check UTF-8 structure and count characters, since the limits must not split a
 * multi-byte character.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/search.h"

namespace {

using models::SearchSnippet;
using models::SearchTerms;

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE9 >> 4 is 0xE, so three bytes. A stray
    // continuation byte gives 0 and is rejected, as is a sequence that runs past the end.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::size_t Chars(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so a three-byte character adds 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(SearchTerms, CutAtSpacesOfEitherScriptKeptOnceAndBounded) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"  退款  AC-1042\t", {"退款", "AC-1042"}},
      {"申请退款\xE3\x80\x80发货", {"申请退款", "发货"}},  // the ideographic space of Chinese input
      {"refund refund REFUND", {"refund", "REFUND"}},
      {"\xE3\x80\x80 \n", {}},
      {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  // Repeats are dropped by exact spelling, so refund and REFUND both stay; of ten single letters
  // the first eight are kept.
  for (const Case& c : cases) EXPECT_EQ(SearchTerms(c.text), c.terms) << c.text;

  // An overlong word is cut where a character begins (3-byte characters, 120 bytes: 40 of them).
  std::string long_word;
  for (int i = 0; i < 50; ++i) long_word += "退";
  const auto terms = SearchTerms("x" + long_word);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_LE(terms[0].size(), models::kMaxSearchTermBytes);
  EXPECT_TRUE(ValidUtf8(terms[0]));
  // The leading x shifts the boundary: 1 + 39 * 3 = 118 bytes fit into 120, and a fortieth
  // character would need 121.
  EXPECT_EQ(Chars(terms[0]), 1u + 39u);
}

TEST(SearchQueries, NothingTypedActsAsAnOperator) {
  EXPECT_EQ(models::FullTextQuery({"AC-1042", "退款"}), R"(+"AC-1042" +"退款")");
  // Quotes and backslashes are escaped inside the quoted phrase, and the quoting turns - and *
  // into ordinary text.
  EXPECT_EQ(models::FullTextQuery({R"(a"b\c)", "-x*"}), R"(+"a\"b\\c" +"-x*")");
  EXPECT_EQ(models::LikePattern(R"(100%_a\b)"), R"(%100\%\_a\\b%)");
}

TEST(SearchSnippet, AWindowAroundTheFirstMatchCutBetweenCharacters) {
  const std::string short_body = "订单 AC-1042 还没有发货";
  EXPECT_EQ(SearchSnippet(short_body, {"发货"}, 160), short_body);

  std::string head, tail;
  for (int i = 0; i < 100; ++i) head += "前";
  for (int i = 0; i < 100; ++i) tail += "后";
  const std::string body = head + "申请Refund" + tail;
  // "refund" has to find "Refund", so matching ignores case. The body has 208 characters, which
  // forces a cut on both sides of the match.
  for (const std::vector<std::string>& terms : {std::vector<std::string>{"申请"}, {"refund"}, {"nowhere"}}) {
    const std::string s = SearchSnippet(body, terms, 30);
    EXPECT_TRUE(ValidUtf8(s)) << terms[0];
    EXPECT_LE(Chars(s), 30u + 2u) << s;
    if (terms[0] == "nowhere") {
      // rfind with position 0 can only match at the start, so it serves as a starts-with test.
      EXPECT_EQ(s.rfind("前", 0), 0u) << "no match: the beginning, " << s;
    } else {
      EXPECT_NE(s.find("申请Refund"), std::string::npos) << s;
      EXPECT_EQ(s.rfind("…", 0), 0u) << s;
      // "…" takes three bytes in UTF-8; with a shorter string the subtraction below would wrap
      // around.
      EXPECT_GE(s.size(), 3u);
      EXPECT_EQ(s.substr(s.size() - 3), "…") << s;
    }
  }
  // A match near the end: the window ends with the body, without a second "…".
  const std::string late = SearchSnippet(head + "AC-1042", {"ac-1042"}, 30);
  EXPECT_EQ(late.substr(late.size() - 7), "AC-1042");
  // The window holds the last 30 characters, 23 of the head and the 7 of the match, plus one
  // leading "…".
  EXPECT_EQ(Chars(late), 30u + 1u);
}

}  // namespace
