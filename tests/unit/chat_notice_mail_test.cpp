#include "chat/notice_mail.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/configs.h"
#include "models/store.h"
#include "support/smtp_script.h"
#include "tools/base64.h"
#include "tools/smtp_message.h"

namespace {

using testsupport::ScriptPeer;
using testsupport::ScriptServer;

models::Config setting(const std::string& key, const std::string& value) {
  models::Config c;
  c.conf_key = key;
  c.conf_value = value;
  c.user_id = "admin";
  return c;
}

class NoticeMailTest : public ::testing::Test {
 protected:
  void Configure(int port, const std::string& password = "mail-pass") {
    models::SetLoadedConfigs(store, {
                                        setting("NoticeEmailSmtp", "127.0.0.1:" + std::to_string(port)),
                                        setting("NoticeEmailAddress", "alerts@example.com"),
                                        setting("NoticeEmailPassword", password),
                                        // Only the first record of a key counts.
                                        setting("NoticeEmailAddress", "other@example.com"),
                                    });
  }

  models::Store store;
};

TEST_F(NoticeMailTest, VisitorTextIsEscapedInTheBodyAndPlainInTheSubject) {
  testsupport::SmtpSeen seen;
  ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, seen); });
  Configure(server.port());
  const std::string name = "Bob <img src=x onerror=alert(1)>";
  const std::string content = "hi <b>&</b> \"q\" 'a'";
  ASSERT_TRUE(chat::SendNoticeEmail(store, content + "|" + name, content));
  ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));

  EXPECT_EQ(seen.commands.at(1), "AUTH PLAIN " + tools::SmtpPlainAuth("alerts@example.com", "mail-pass"));
  EXPECT_EQ(seen.commands.at(2), "MAIL FROM:<alerts@example.com>");
  EXPECT_EQ(seen.commands.at(3), "RCPT TO:<alerts@example.com>");
  EXPECT_EQ(seen.data, "From: alerts@example.com\r\nTo: alerts@example.com\r\nSubject: =?UTF-8?B?" +
                           tools::Base64StdEncode("[通知]" + content + "|" + name) +
                           "?=\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                           "hi &lt;b&gt;&amp;&lt;/b&gt; &#34;q&#34; &#39;a&#39;\r\n");
}

TEST_F(NoticeMailTest, ArrivalAlertBody) {
  testsupport::SmtpSeen seen;
  ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, seen); });
  Configure(server.port());
  ASSERT_TRUE(chat::SendNoticeEmail(store, "Bob", " incoming!"));
  ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));
  EXPECT_NE(seen.data.find("Subject: =?UTF-8?B?W+mAmuefpV1Cb2I=?=\r\n"), std::string::npos) << seen.data;
  EXPECT_EQ(seen.data.substr(seen.data.size() - 14), "\r\n incoming!\r\n");
}

TEST_F(NoticeMailTest, MailsOneAfterAnotherAllGoOut) {
  // The senders give their places back: later mails do not wait for ever.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    testsupport::SmtpSeen seen;
    ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, seen); });
    Configure(server.port());
    ASSERT_TRUE(chat::SendNoticeEmail(store, "visitor " + std::to_string(i), "body " + std::to_string(i)));
    ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));
    EXPECT_NE(seen.data.find("\r\n\r\nbody " + std::to_string(i) + "\r\n"), std::string::npos) << seen.data;
  }
}

TEST_F(NoticeMailTest, AnEmptySettingSendsNothing) {
  for (const char* empty : {"NoticeEmailSmtp", "NoticeEmailAddress", "NoticeEmailPassword"}) {
    SCOPED_TRACE(empty);
    ScriptServer server([](ScriptPeer& peer) { peer.Send("220 ready\r\n"); });
    std::vector<models::Config> settings = {setting("NoticeEmailSmtp", "127.0.0.1:" + std::to_string(server.port())),
                                            setting("NoticeEmailAddress", "alerts@example.com"),
                                            setting("NoticeEmailPassword", "mail-pass")};
    for (auto& s : settings) {
      if (s.conf_key == empty) s.conf_value.clear();
    }
    models::SetLoadedConfigs(store, settings);
    EXPECT_FALSE(chat::SendNoticeEmail(store, "Bob", " incoming!"));
    EXPECT_FALSE(server.WaitDone(std::chrono::milliseconds(200)));
    EXPECT_FALSE(server.accepted());
  }
}

}  // namespace
