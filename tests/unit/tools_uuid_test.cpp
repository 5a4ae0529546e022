#include "tools/uuid.h"

#include <array>
#include <cctype>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UuidTest, CanonicalVersion4FormAndFreshEveryTime) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string id = tools::Uuid();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The two variant bits are fixed, the two below them random.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(RandomTest, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(tools::RandomBytes(0), "");
  std::string a = tools::RandomBytes(32);
  std::string b = tools::RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(RandomTest, AlnumUsesAll62CharactersEvenly) {
  constexpr int kPerChar = 10000;
  std::string text = tools::RandomAlnum(62 * kPerChar);
  ASSERT_EQ(text.size(), 62u * kPerChar);
  std::array<int, 256> counts{};
  for (unsigned char c : text) {
    ASSERT_TRUE(std::isalnum(c)) << static_cast<int>(c);
    ++counts[c];
  }
  // A plain "byte % 62" would give 8 characters about 12200 hits each; the bound is ten
  // standard deviations from the mean.
  for (int c = 0; c < 256; ++c) {
    if (!std::isalnum(c)) continue;
    EXPECT_GT(counts[c], kPerChar - 1000) << static_cast<char>(c);
    EXPECT_LT(counts[c], kPerChar + 1000) << static_cast<char>(c);
  }
  EXPECT_EQ(tools::RandomAlnum(0), "");
  EXPECT_EQ(tools::RandomAlnum(7).size(), 7u);
}

}  // namespace
