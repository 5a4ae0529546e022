/*
 * Compares the digest functions and the hex writer with fixed, known results, given as lower-case
 * hex text.
 */
#include "tools/hash.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The input is a std::string because one case holds a NUL and must keep its length.
struct DigestCase {
  std::string input;
  const char* md5;
};

TEST(HashTest, Md5MatchesReferenceDigests) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // bytes after a NUL count
      {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters because one input is a million bytes long.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(tools::Md5(c.input), c.md5);
  }
}

TEST(HashTest, Sha1HexMatchesReferenceDigests) {
  EXPECT_EQ(tools::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(tools::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(tools::Sha1Hex("The quick brown fox jumps over the lazy dog"),
            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

TEST(HashTest, Sha256HexMatchesReferenceDigests) {
  EXPECT_EQ(tools::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tools::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The bytes cover a leading zero digit, as 0f must not shrink to f, and values above 7f, which are
// negative where char is signed. The explicit length keeps the leading NUL from ending the input.
TEST(HashTest, HexLowerWritesEveryByteAsTwoDigits) {
  EXPECT_EQ(tools::HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(tools::HexLower(""), "");
}

}  // namespace
