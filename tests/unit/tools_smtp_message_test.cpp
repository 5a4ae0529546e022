/*
 * Pins down the bytes of a mail: the headers and body, the form they take after DATA, and the
 * log-in string. Expected values are written out in full, so any change in line ends, order or
 * encoding shows.
 */
#include "tools/smtp_message.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/base64.h"

namespace {

TEST(SmtpMessageTest, ExactBytes) {
  EXPECT_EQ(tools::SmtpMessage("kefu@example.com", {"kefu@example.com"}, "[通知]Bob", " incoming!"),
            "From: kefu@example.com\r\n"
            "To: kefu@example.com\r\n"
            "Subject: =?UTF-8?B?W+mAmuefpV1Cb2I=?=\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "\r\n"
            " incoming!\r\n");
  // Recipients are joined by a comma without a space, and an empty subject still gives an encoded
  // word. The literal is split because "?" and "?=" joined would form a trigraph where those are
  // enabled.
  EXPECT_EQ(tools::SmtpMessage("a@x", {"b@x", "c@x"}, "", ""),
            "From: a@x\r\nTo: b@x,c@x\r\nSubject: =?UTF-8?B?" "?=\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n\r\n");
}

TEST(SmtpMessageTest, SubjectLineBreaksStayInsideTheEncodedWord) {
  const std::string subject = "hi\r\nBcc: victim@example.com\r\n\r\n<b>body</b>";
  const std::string message = tools::SmtpMessage("a@x", {"a@x"}, subject, "text");
  // The + 2 keeps the CR LF that ends the last header line.
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 2);
  EXPECT_EQ(header.find("Bcc"), std::string::npos);
  EXPECT_EQ(header, "From: a@x\r\nTo: a@x\r\nSubject: =?UTF-8?B?" + tools::Base64StdEncode(subject) +
                        "?=\r\nContent-Type: text/html; charset=UTF-8\r\n");
}

TEST(SmtpMessageTest, DataBlock) {
  struct Case {
    std::string message, wire;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},                      // a lone dot would end the mail
      {"x\r\n.hidden\r\n..two\r\n", "x\r\n..hidden\r\n...two\r\n.\r\n"},
      {"a.b\r\n", "a.b\r\n.\r\n"},                   // only a dot at a line start
      {"bare\nlf\n.x\n", "bare\r\nlf\r\n..x\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"\n", "\r\n.\r\n"},
      {"", ".\r\n"},
      {"cr\ralone\r\n", "cr\ralone\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(tools::SmtpDataBlock(c.message), c.wire);
  }
}

TEST(SmtpMessageTest, PlainAuthAndLineBreaks) {
  // The explicit length of 1 + 16 + 1 + 6 = 24 is needed, since the string would otherwise end at
  // its leading NUL.
  EXPECT_EQ(tools::Base64Decode(tools::SmtpPlainAuth("kefu@example.com", "s3cret")),
            std::string("\0kefu@example.com\0s3cret", 24));
  EXPECT_EQ(tools::SmtpPlainAuth("u", "p"), "AHUAcA==");
  for (const char* text : {"a\rb", "a\nb", "\r\n", "x@y\n"}) EXPECT_TRUE(tools::HasLineBreak(text)) << text;
  for (const char* text : {"", "kefu@example.com", "a b\t"}) EXPECT_FALSE(tools::HasLineBreak(text)) << text;
}

}  // namespace
