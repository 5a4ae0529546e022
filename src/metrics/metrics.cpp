/*
 * Counts events in Prometheus counters and histograms and renders them together with figures read
 * from callbacks. Impl has two stores: the registry, whose series the event methods raise, and
 * read_families, which AddGauge and AddCounter fill and Render reads out. HTTP series are made on
 * first use and cached by route. The other event series are made in the constructor, so their
 * methods just index an array or pick a pointer and take no lock of this class.
 */
#include "metrics/metrics.h"

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Histogram;

// Upper bounds in seconds, from half a millisecond to ten seconds; a slower answer counts only in
// the +Inf bucket that Prometheus adds.
const Histogram::BucketBoundaries& HttpBuckets() {
  static const Histogram::BucketBoundaries buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return buckets;
}

const Histogram::BucketBoundaries& AIBuckets() {
  static const Histogram::BucketBoundaries buckets{0.25, 0.5, 1, 2, 4, 8, 15, 30, 60, 120};
  return buckets;
}

constexpr std::array<std::string_view, 8> kMethods{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "OTHER"};

// Methods outside the list share one label, so a client cannot make labels.
std::size_t MethodIndex(std::string_view method) {
  // Stops before the last entry, "OTHER", which is the fallback. The match is exact, so "TRACE"
  // and "get" both give index 7.
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (method == kMethods[i]) return i;
  }
  return kMethods.size() - 1;
}

struct MethodFigures {
  // Points into a family of Impl, which owns the histogram; null until HttpAnswered first sees
  // this method on the route.
  Histogram* seconds = nullptr;
  std::map<int, Counter*> by_status;
};
using RouteFigures = std::array<MethodFigures, kMethods.size()>;

std::string_view SenderLabel(Sender s) {
  switch (s) {
    case Sender::kVisitor: return "visitor";
    case Sender::kAgent: return "agent";
    case Sender::kAI: return "ai";
  }
  return "visitor";
}

std::string_view AIResultLabel(AIResult r) {
  switch (r) {
    case AIResult::kAnswered: return "answered";
    case AIResult::kFailed: return "failed";
    case AIResult::kEmpty: return "empty";
  }
  return "failed";
}

// Prometheus durations are in seconds: 1,500,000 ns gives 0.0015, which falls in the 0.0025 bucket
// of HttpBuckets.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct ReadValue {
  Labels labels;
  std::function<double()> read;
};

struct ReadFamily {
  std::string help;
  prometheus::MetricType type;
  std::vector<ReadValue> values;
};

}  // namespace

struct Metrics::Impl {
  // Must stay ahead of the families: members are initialised in the order of declaration, and each
  // family registers itself here.
  prometheus::Registry registry;
  Family<Counter>& http_requests = BuildCounter()
                                       .Name("tarvo_http_requests_total")
                                       .Help("HTTP answers by method, route pattern and status")
                                       .Register(registry);
  Family<Histogram>& http_seconds = BuildHistogram()
                                        .Name("tarvo_http_request_duration_seconds")
                                        .Help("Time from a request's dispatch to its answer, by method and route")
                                        .Register(registry);
  Family<Counter>& messages_in = BuildCounter()
                                     .Name("tarvo_messages_received_total")
                                     .Help("Chat messages received and stored, by sender")
                                     .Register(registry);
  Family<Counter>& messages_pushed = BuildCounter()
                                         .Name("tarvo_messages_pushed_total")
                                         .Help("Chat messages pushed to a socket, by receiver")
                                         .Register(registry);
  Family<Counter>& ai_calls =
      BuildCounter().Name("tarvo_ai_calls_total").Help("Calls of the AI model by result").Register(registry);
  Family<Histogram>& ai_seconds =
      BuildHistogram().Name("tarvo_ai_call_duration_seconds").Help("Time the AI model took to answer").Register(registry);
  Family<Counter>& mail_alerts =
      BuildCounter().Name("tarvo_mail_alerts_total").Help("Mail alerts to agents by result").Register(registry);

  // Found under a shared lock: after the first requests of a route, only reads.
  mutable std::shared_mutex http_mu;
  // std::less<> lets find take a string_view, so looking up a known route builds no string.
  std::map<std::string, RouteFigures, std::less<>> http_routes;

  // These arrays are indexed by the enum's value. A new Sender or AIResult needs a larger size
  // here and an entry in the constructor's loops, or its slot is out of range or null.
  std::array<Counter*, 3> received{};
  std::array<Counter*, 3> pushed{};
  std::array<Counter*, 3> ai_results{};
  std::array<Histogram*, 3> ai_durations{};
  Counter* mail_sent = nullptr;
  Counter* mail_failed = nullptr;

  mutable std::mutex read_mu;
  std::map<std::string, ReadFamily> read_families;

  Impl() {
    // Making the series up front also exports them as 0 before their first event.
    for (Sender s : {Sender::kVisitor, Sender::kAgent, Sender::kAI}) {
      auto i = static_cast<std::size_t>(s);
      received[i] = &messages_in.Add({{"from", std::string(SenderLabel(s))}});
      pushed[i] = &messages_pushed.Add({{"to", std::string(SenderLabel(s))}});
    }
    for (AIResult r : {AIResult::kAnswered, AIResult::kFailed, AIResult::kEmpty}) {
      auto i = static_cast<std::size_t>(r);
      ai_results[i] = &ai_calls.Add({{"result", std::string(AIResultLabel(r))}});
      ai_durations[i] = &ai_seconds.Add({{"result", std::string(AIResultLabel(r))}}, AIBuckets());
    }
    mail_sent = &mail_alerts.Add({{"result", "sent"}});
    mail_failed = &mail_alerts.Add({{"result", "failed"}});
  }

  void addRead(const std::string& name, const std::string& help, prometheus::MetricType type, Labels labels,
               std::function<double()> read) {
    std::lock_guard lock(read_mu);
    // The first call with a name creates the family. Later ones append their value but also
    // overwrite help and type, so the last call decides those for the whole family.
    ReadFamily& family = read_families[name];
    family.help = help;
    family.type = type;
    family.values.push_back({std::move(labels), std::move(read)});
  }

  std::vector<prometheus::MetricFamily> collectRead() const {
    std::vector<prometheus::MetricFamily> out;
    // The callbacks below run with this lock held, so one that calls AddGauge, AddCounter or
    // Render on the same object would deadlock.
    std::lock_guard lock(read_mu);
    for (const auto& [name, family] : read_families) {
      prometheus::MetricFamily f{name, family.help, family.type, {}};
      for (const ReadValue& v : family.values) {
        prometheus::ClientMetric m;
        for (const auto& [k, value] : v.labels) m.label.push_back({k, value});
        // An empty function is exported as 0 rather than called, which would throw.
        double value = v.read ? v.read() : 0;
        if (family.type == prometheus::MetricType::Counter) m.counter.value = value;
        else m.gauge.value = value;
        f.metric.push_back(std::move(m));
      }
      out.push_back(std::move(f));
    }
    return out;
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

void Metrics::HttpAnswered(std::string_view method, std::string_view route, int status,
                           std::chrono::nanoseconds took) {
  const std::size_t m = MethodIndex(method);
  const std::string_view r = route.empty() ? std::string_view("unmatched") : route;
  Counter* counter = nullptr;
  Histogram* histogram = nullptr;
  {
    // The usual path: a known route, method and status needs only the shared lock, so requests do
    // not wait for each other here.
    std::shared_lock lock(impl_->http_mu);
    if (auto it = impl_->http_routes.find(r); it != impl_->http_routes.end()) {
      const MethodFigures& figures = it->second[m];
      histogram = figures.seconds;
      if (auto c = figures.by_status.find(status); c != figures.by_status.end()) counter = c->second;
    }
  }
  // Either pointer may be missing. After a GET answered 200, a first 404 on the same route finds
  // the histogram but no counter, and only the counter is added.
  if (counter == nullptr || histogram == nullptr) {
    std::unique_lock lock(impl_->http_mu);
    // Looked up again, because another thread may have added the route between the two locks.
    auto it = impl_->http_routes.find(r);
    if (it == impl_->http_routes.end()) it = impl_->http_routes.emplace(std::string(r), RouteFigures{}).first;
    MethodFigures& figures = it->second[m];
    const std::string method_label(kMethods[m]);
    if (figures.seconds == nullptr) {
      // The histogram carries no status label, so all statuses of a method and route share it.
      figures.seconds = &impl_->http_seconds.Add({{"method", method_label}, {"route", std::string(r)}}, HttpBuckets());
    }
    // A reference into the map: a new status starts as null here, and the assignment below fills
    // the slot in place.
    Counter*& c = figures.by_status[status];
    if (c == nullptr) {
      c = &impl_->http_requests.Add(
          {{"method", method_label}, {"route", std::string(r)}, {"status", std::to_string(status)}});
    }
    counter = c;
    histogram = figures.seconds;
  }
  // Done outside the lock: the series are never removed, and the library's counters and histograms
  // may be used from several threads.
  counter->Increment();
  histogram->Observe(Seconds(took));
}

void Metrics::MessageReceived(Sender from) { impl_->received[static_cast<std::size_t>(from)]->Increment(); }

void Metrics::MessagePushed(Sender to) { impl_->pushed[static_cast<std::size_t>(to)]->Increment(); }

void Metrics::AICall(AIResult result, std::chrono::nanoseconds took) {
  auto i = static_cast<std::size_t>(result);
  impl_->ai_results[i]->Increment();
  // Failed and empty calls are timed too, each under its own result label.
  impl_->ai_durations[i]->Observe(Seconds(took));
}

void Metrics::MailAlert(bool sent) { (sent ? impl_->mail_sent : impl_->mail_failed)->Increment(); }

// Only stores the callback; it runs at each Render. There is no way to remove it, so whatever it
// captures must stay valid as long as Render can be called.
void Metrics::AddGauge(const std::string& name, const std::string& help, Labels labels, std::function<double()> read) {
  impl_->addRead(name, help, prometheus::MetricType::Gauge, std::move(labels), std::move(read));
}

void Metrics::AddCounter(const std::string& name, const std::string& help, Labels labels,
                         std::function<double()> read) {
  impl_->addRead(name, help, prometheus::MetricType::Counter, std::move(labels), std::move(read));
}

std::string Metrics::Render() const {
  std::vector<prometheus::MetricFamily> families = impl_->registry.Collect();
  // The lists are joined, not merged, so a name used in both stores would appear as two families.
  for (auto& f : impl_->collectRead()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace metrics
