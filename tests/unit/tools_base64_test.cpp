#include "tools/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(Base64DecodeTest, LenientUnpaddedDecoding) {
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8", "hello"},
      {"aGVsbG8gd29ybGQ", "hello world"},
      {"aGVs\r\nbG8", "hello"},
      {"\na\nG\rV\r\nsbG8\n", "hello"},
      {"*aGVsbG8", ""},
      {"=", ""},
      {"aGVsbG8*", "hel"},
      {"aGVs*bG8", "hel"},
      {"aGVsb", "hel"},       // a lone trailing character holds no byte
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YR", "a"},            // unused trailing bits are ignored
      {"-_8", ""},            // the URL-safe alphabet is not this one
      {"+/8", "\xfb\xff"},
      {"aGVs bG8", "hel"},    // a space is not skipped
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tools::Base64Decode(c.input), c.expected);
  }
}

TEST(Base64DecodeTest, PaddingWhereItBelongs) {
  // Byte lengths 0 to 5: every tail length, each padded (as a browser's btoa writes it) and not.
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba"}) {
    const std::string padded = tools::Base64StdEncode(bytes);
    const std::string bare = padded.substr(0, padded.find('='));
    SCOPED_TRACE(padded);
    EXPECT_EQ(tools::Base64Decode(padded), bytes);
    EXPECT_EQ(tools::Base64Decode(bare), bytes);
    EXPECT_EQ(tools::Base64Decode(padded + "\r\n"), bytes);
  }
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"Zg=\r\n=", "f"},       // line breaks are skipped inside the padding too
      {"YR==", "a"},            // unused trailing bits are ignored, as without padding
      {"+/8=", "\xfb\xff"},
      // Wrong padding stops decoding like any other foreign character.
      {"Zg=", ""},
      {"Zm8==", ""},
      {"Zm9vYg=", "foo"},
      {"Zg===", ""},
      {"aGVsbG8==", "hel"},
      {"Zm9v=", "foo"},         // after a whole group
      {"Zm9vY===", "foo"},      // after a lone character
      {"=", ""},
      {"==", ""},
      // Padding followed by anything but line breaks is in the middle.
      {"Zg==Zm8", ""},
      {"Zm9vYg==Zm8=", "foo"},
      {"Zm8=Zm8=", ""},
      {"Zg== ", ""},
      {"Zg=*=", ""},
      {"-_8=", ""},             // the URL-safe alphabet is not this one, padded or not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tools::Base64Decode(c.input), c.expected);
  }
}

TEST(Base64EncodeTest, RfcVectorsInBothForms) {
  struct Vector {
    std::string bytes, standard, url;
  };
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(tools::Base64StdEncode(v.bytes), v.standard);
    EXPECT_EQ(tools::Base64UrlEncode(v.bytes), v.url);
    EXPECT_EQ(tools::Base64UrlDecode(v.url), v.bytes);
  }
}

TEST(Base64UrlTest, RoundTripsEveryByteAtEveryAlignment) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    for (std::size_t shift = 0; shift < 3 && shift + len <= all.size(); ++shift) {
      std::string bytes = all.substr(shift, len);
      EXPECT_EQ(tools::Base64UrlDecode(tools::Base64UrlEncode(bytes)), bytes);
      EXPECT_EQ(tools::Base64Decode(tools::Base64StdEncode(bytes).substr(0, (len * 4 + 2) / 3)), bytes);
      EXPECT_EQ(tools::Base64Decode(tools::Base64StdEncode(bytes)), bytes);
    }
  }
}

TEST(Base64UrlTest, RejectsEverythingButTheCanonicalForm) {
  const std::string bad[] = {
      "Zg==",      // padding
      "Zg=",
      "Z",         // length 1 modulo 4
      "Zm9vY",
      "Zm9v+g",    // standard-alphabet characters
      "Zm9v/g",
      "Zm9v\nYg",  // line breaks
      "Zm9v Yg",
      "Zh",        // unused bits set: "Zg" is the only form of "f"
      "Zm9",       // "Zm8" is the only form of "fo"
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tools::Base64UrlDecode(text).has_value());
  }
}

}  // namespace
