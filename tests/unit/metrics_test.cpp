/*
 * Checks the text that a Metrics object renders after counts, durations and levels have gone into
 * it. Each test builds an object of its own, feeds it by direct calls or registered callbacks, and
 * looks for whole sample lines in the output of Render. As no object is shared, the expected
 * totals are exact and the tests do not depend on their order.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The added line feed pins the end of the sample, so an expected value of 1 is not found in 10.
// The start of the line is not pinned.
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(Metrics, HttpAnswersByMethodRouteAndStatusWithBoundedLabels) {
  metrics::Metrics m;
  m.HttpAnswered("POST", "/2/message", 200, 3ms);
  m.HttpAnswered("POST", "/2/message", 200, 30ms);
  m.HttpAnswered("POST", "/2/message", 400, 1ms);
  // An empty route stands for a request that matched none, and is rendered as "unmatched".
  m.HttpAnswered("GET", "", 404, 1ms);
  m.HttpAnswered("BREW", "", 404, 1ms);  // a method nobody knows makes no label of its own
  const std::string text = m.Render();
  EXPECT_TRUE(Has(text, "# TYPE tarvo_http_requests_total counter")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="POST",route="/2/message",status="200"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="POST",route="/2/message",status="400"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="GET",route="unmatched",status="404"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="OTHER",route="unmatched",status="404"} 1)")) << text;
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  // One histogram per method and route; the buckets are cumulative.
  EXPECT_TRUE(Has(text, R"(tarvo_http_request_duration_seconds_count{method="POST",route="/2/message"} 3)")) << text;
  // The bound is 5 ms. The answers of 3 ms and 1 ms lie within it and the one of 30 ms does not,
  // which gives 2; the 400 answer counts too, because the histogram has no status label.
  EXPECT_TRUE(Has(text, R"(tarvo_http_request_duration_seconds_bucket{method="POST",route="/2/message",le="0.005"} 2)"))
      << text;
  // The last bucket takes in every duration, so it has to equal the _count sample.
  EXPECT_TRUE(Has(text, R"(tarvo_http_request_duration_seconds_bucket{method="POST",route="/2/message",le="+Inf"} 3)"))
      << text;
}

TEST(Metrics, ChatAIAndMailCountsStartAtZero) {
  metrics::Metrics m;
  // Rendered before any event: the samples must already be there with 0, not appear with the first
  // count.
  std::string text = m.Render();
  for (const char* line : {R"(tarvo_messages_received_total{from="visitor"} 0)",
                           R"(tarvo_ai_calls_total{result="failed"} 0)", R"(tarvo_mail_alerts_total{result="sent"} 0)"}) {
    EXPECT_TRUE(Has(text, line)) << line;
  }
  m.MessageReceived(metrics::Sender::kVisitor);
  m.MessageReceived(metrics::Sender::kVisitor);
  m.MessagePushed(metrics::Sender::kAgent);
  // 1500 ms is above the bound of 1 s and below that of 2 s, so these two cumulative buckets show
  // 0 and 1.
  m.AICall(metrics::AIResult::kAnswered, 1500ms);
  m.MailAlert(false);
  text = m.Render();
  EXPECT_TRUE(Has(text, R"(tarvo_messages_received_total{from="visitor"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_messages_pushed_total{to="agent"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_ai_calls_total{result="answered"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_ai_call_duration_seconds_bucket{result="answered",le="1"} 0)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_ai_call_duration_seconds_bucket{result="answered",le="2"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_mail_alerts_total{result="failed"} 1)")) << text;
}

TEST(Metrics, LevelsAreReadAtEachScrapeAndShareTheirFamily) {
  metrics::Metrics m;
  std::atomic<int> agents{1};
  // The callback reads agents by reference, so the variable has to live as long as Render may be
  // called. The value set to 4 below therefore shows at the next Render without another
  // registration.
  m.AddGauge("tarvo_connections", "Open connections", {{"kind", "agent"}}, [&] { return agents.load(); });
  m.AddGauge("tarvo_connections", "Open connections", {{"kind", "visitor"}}, [] { return 7; });
  // Without labels the sample is written with no braces after its name.
  m.AddCounter("tarvo_log_lines_dropped_total", "Dropped lines", {}, [] { return 3; });
  std::string text = m.Render();
  EXPECT_TRUE(Has(text, R"(tarvo_connections{kind="agent"} 1)")) << text;
  agents = 4;
  text = m.Render();
  EXPECT_TRUE(Has(text, R"(tarvo_connections{kind="agent"} 4)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_connections{kind="visitor"} 7)")) << text;
  EXPECT_TRUE(Has(text, "# TYPE tarvo_log_lines_dropped_total counter")) << text;
  EXPECT_TRUE(Has(text, "tarvo_log_lines_dropped_total 3")) << text;
  // Two gauges were added under one name, but the family may have one TYPE line. The second search
  // starts just behind the first hit and must find nothing.
  std::size_t first = text.find("# TYPE tarvo_connections gauge");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("# TYPE tarvo_connections gauge", first + 1), std::string::npos);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  metrics::Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      // Odd t takes /a and even t takes /b, so four threads of 1000 calls each make 4000 per
      // route. A lost update would show as a smaller number.
      for (int i = 0; i < 1000; ++i) m.HttpAnswered("GET", t % 2 ? "/a" : "/b", 200, 1ms);
    });
  }
  // All threads must have ended before Render, or it could count calls still under way.
  for (auto& t : threads) t.join();
  const std::string text = m.Render();
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="GET",route="/a",status="200"} 4000)")) << text;
  EXPECT_TRUE(Has(text, R"(tarvo_http_requests_total{method="GET",route="/b",status="200"} 4000)")) << text;
}

}  // namespace
