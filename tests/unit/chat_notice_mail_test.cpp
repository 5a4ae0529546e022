/*
 * Sends alert mails through chat::SendNoticeEmail to a scripted SMTP server on a local port and
 * compares what arrived there. A test starts its server first, because Configure writes the
 * server's port into the store's settings, then sends and waits for the server to finish before it
 * reads the recorded conversation. The interval between mails is set for the whole process and
 * counted per agent, so the tests use different agent names; a reused name could find its mail
 * held back by an earlier test.
 */
#include "chat/notice_mail.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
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
  // The interval outlives the fixture, so the one-minute value is put back for whichever test runs
  // next.
  void TearDown() override {
    chat::SetNoticeMailIntervalForTesting(std::chrono::minutes(1));
  }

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
  ASSERT_TRUE(chat::SendNoticeEmail(store, "agent-a", content + "|" + name, content));
  ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));

  EXPECT_EQ(seen.commands.at(1), "AUTH PLAIN " + tools::SmtpPlainAuth("alerts@example.com", "mail-pass"));
  EXPECT_EQ(seen.commands.at(2), "MAIL FROM:<alerts@example.com>");
  EXPECT_EQ(seen.commands.at(3), "RCPT TO:<alerts@example.com>");
  // The whole message is compared, header order and line ends included. The title goes into the
  // subject unescaped, as base64 of its UTF-8 bytes, while the HTML body has its markup characters
  // and both kinds of quotes escaped.
  EXPECT_EQ(seen.data, "From: alerts@example.com\r\nTo: alerts@example.com\r\nSubject: =?UTF-8?B?" +
                           tools::Base64StdEncode("[通知]" + content + "|" + name) +
                           "?=\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                           "hi &lt;b&gt;&amp;&lt;/b&gt; &#34;q&#34; &#39;a&#39;\r\n");
}

TEST_F(NoticeMailTest, ArrivalAlertBody) {
  testsupport::SmtpSeen seen;
  ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, seen); });
  Configure(server.port());
  ASSERT_TRUE(chat::SendNoticeEmail(store, "agent-b", "Bob", " incoming!"));
  ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));
  // The encoded subject is written out here instead of being built with tools::Base64StdEncode, so
  // the encoder itself is checked too.
  EXPECT_NE(seen.data.find("Subject: =?UTF-8?B?W+mAmuefpV1Cb2I=?=\r\n"), std::string::npos) << seen.data;
  // The last 14 characters are the end of the blank line (2), the leading space (1), "incoming!"
  // (9) and the final line end (2), which shows that the space is not trimmed.
  EXPECT_EQ(seen.data.substr(seen.data.size() - 14), "\r\n incoming!\r\n");
}

TEST_F(NoticeMailTest, MailsOneAfterAnotherAllGoOut) {
  // The senders give their places back: later mails do not wait for ever.
  chat::SetNoticeMailIntervalForTesting(std::chrono::milliseconds(0));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    testsupport::SmtpSeen seen;
    ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, seen); });
    Configure(server.port());
    ASSERT_TRUE(chat::SendNoticeEmail(store, "agent-c", "visitor " + std::to_string(i), "body " + std::to_string(i)));
    ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));
    // The blank line before and the line end after the text pin the complete body, so a mail that
    // joined several alerts would not match.
    EXPECT_NE(seen.data.find("\r\n\r\nbody " + std::to_string(i) + "\r\n"), std::string::npos) << seen.data;
  }
}

TEST_F(NoticeMailTest, AnAgentGetsOneMailPerIntervalAndTheRestSummedUpInTheNext) {
  // The interval has to outlast the first mail, the other agent's mail and the 500 ms check
  // further down. A slower step added in between would let the summary fall due too early for that
  // check.
  chat::SetNoticeMailIntervalForTesting(std::chrono::milliseconds(1500));
  const auto decoded_subject = [](const std::string& data) {
    const std::string start = "Subject: =?UTF-8?B?";
    const auto at = data.find(start) + start.size();
    // Base64 has no question mark in its alphabet, so the first "?=" after the start is the end of
    // the encoded word.
    return tools::Base64Decode(data.substr(at, data.find("?=", at) - at));
  };

  testsupport::SmtpSeen first;
  ScriptServer first_server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, first); });
  Configure(first_server.port());
  for (int i = 1; i <= 5; ++i) {
    // True means that the alert was accepted, not that it was mailed: alerts 2 to 5 also return
    // true although they are held for the summary.
    ASSERT_TRUE(chat::SendNoticeEmail(store, "agent-e", "visitor " + std::to_string(i), " incoming!"));
  }
  ASSERT_TRUE(first_server.WaitDone(std::chrono::seconds(10)));
  EXPECT_EQ(decoded_subject(first.data), "[通知]visitor 1");

  // Another agent's alert is not held by this one's.
  testsupport::SmtpSeen other;
  ScriptServer other_server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, other); });
  Configure(other_server.port());
  ASSERT_TRUE(chat::SendNoticeEmail(store, "agent-f", "<Eve>", " incoming!"));
  // The one-second limit is shorter than the 1500 ms interval, so a mail held back by agent-e's
  // wait would miss it.
  ASSERT_TRUE(other_server.WaitDone(std::chrono::seconds(1)));
  EXPECT_EQ(decoded_subject(other.data), "[通知]<Eve>");

  testsupport::SmtpSeen summary;
  ScriptServer summary_server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, {}, summary); });
  // The held alerts were raised while the settings named the first server, yet their summary
  // arrives at this one: the settings are read when the mail goes out, not when the alert is
  // raised.
  Configure(summary_server.port());
  EXPECT_FALSE(summary_server.WaitDone(std::chrono::milliseconds(500))) << "the summary came before the interval";
  ASSERT_TRUE(summary_server.WaitDone(std::chrono::seconds(10)));
  // Five alerts less the one already mailed leave four, and the subject gives that count in place
  // of a title.
  EXPECT_EQ(decoded_subject(summary.data), "[通知]4条新通知");
  const std::string body = summary.data.substr(summary.data.find("\r\n\r\n") + 4);
  // Each held alert becomes one line of title, dash and text, oldest first. The double space comes
  // from the text's own leading space, and the break tag stands between lines, so the last has
  // none.
  EXPECT_EQ(body,
            "visitor 2 —  incoming!<br>\r\nvisitor 3 —  incoming!<br>\r\n"
            "visitor 4 —  incoming!<br>\r\nvisitor 5 —  incoming!\r\n");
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
    EXPECT_FALSE(chat::SendNoticeEmail(store, "agent-d", "Bob", " incoming!"));
    // Waiting a moment gives a wrongly started sender time to connect; checking accepted()
    // straight away could miss it.
    EXPECT_FALSE(server.WaitDone(std::chrono::milliseconds(200)));
    EXPECT_FALSE(server.accepted());
  }
}

}  // namespace

namespace {

// The alerts' results reach the monitoring figures: one sent, one refused by
// the mail server.
TEST_F(NoticeMailTest, ResultsAreCounted) {
  metrics::Metrics figures;
  const auto count = [&](const std::string& result) {
    const std::string text = figures.Render();
    const std::string key = "tarvo_mail_alerts_total{result=\"" + result + "\"} ";
    const auto at = text.find(key);
    // The figure is what stands between the key and the end of its line. A missing line gives "?",
    // which equals no expected count, so the polling below goes on.
    return at == std::string::npos ? std::string("?") : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  };
  // The second server refuses the login with 535. It gets an agent of its own because a second
  // alert for agent-g would be held for the interval and never reach it.
  for (const auto& [behaviour, agent] : {std::pair{testsupport::SmtpBehaviour{}, "agent-g"},
                                         std::pair{testsupport::SmtpBehaviour{.fail_step = "AUTH",
                                                                              .fail_reply = "535 no\r\n"},
                                                   "agent-h"}}) {
    testsupport::SmtpSeen seen;
    ScriptServer server([&](ScriptPeer& peer) { testsupport::PlaySmtp(peer, behaviour, seen); });
    Configure(server.port());
    ASSERT_TRUE(chat::SendNoticeEmail(store, agent, "Bob", " incoming!", &figures));
    ASSERT_TRUE(server.WaitDone(std::chrono::seconds(10)));
  }
  // The server can finish before the sender has counted the result, so the figures are polled for
  // up to 100 times 20 ms, about two seconds, before they are checked.
  for (int i = 0; i < 100 && (count("sent") != "1" || count("failed") != "1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count("sent"), "1");
  EXPECT_EQ(count("failed"), "1");
}

}  // namespace
