// The figures a node exports for monitoring (GET /metrics on the health
// listener, in the Prometheus text format). Events are counted where they
// happen; levels (connections, the database pool, drops counted elsewhere)
// are read from their owners at each scrape. Labels are bounded: routes by
// their pattern, results by a fixed word, never an id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Sender { kVisitor, kAgent, kAI };
enum class AIResult { kAnswered, kFailed, kEmpty };

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // An HTTP answer: `route` is the pattern that matched ("" for none).
  void HttpAnswered(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took);
  void MessageReceived(Sender from);
  // A chat message pushed to an agent's or a visitor's socket.
  void MessagePushed(Sender to);
  void AICall(AIResult result, std::chrono::nanoseconds took);
  void MailAlert(bool sent);

  // A level read at every scrape, under `name` with `labels`; several calls
  // with one name and different labels make one family.
  void AddGauge(const std::string& name, const std::string& help, Labels labels, std::function<double()> read);
  // A count kept by its owner (it only grows), read at every scrape.
  void AddCounter(const std::string& name, const std::string& help, Labels labels, std::function<double()> read);

  // Everything, in the Prometheus text exposition format 0.0.4.
  std::string Render() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
