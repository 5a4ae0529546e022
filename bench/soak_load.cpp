// Load tool of bench/soak.sh: holds visitor and agent sockets against one
// tarvo server for a long run, sends chat messages both ways at a steady rate
// and accounts for every one of them:
//   visitor -> agent  POST /2/message, type visitor, from the visitor's address
//   agent -> visitor  POST /2/message, type kefu with the agent's token, and
//                     POST /kefu/message (the back office's route), in turn
// A message the server acknowledged (HTTP 200, code 200) while its receiver
// was connected must reach that receiver's socket exactly once. Sockets that
// end are opened again as the pages do: the chat window logs in again first,
// the back office reuses its token and logs in only when it is refused.
//
// The script drives the faults and tells the tool through the events file
// (lines "NAME EPOCH_MS"): "db_down", "db_up", "kill_soon" (from then on one
// visitor in ten stays away for good), "server_killed", "server_up", "done".
// At the end the tool prints "RESULT key value" lines and writes into --out:
// started (when the load begins), acked.txt (contents of acknowledged
// messages), online.txt and gone.txt (visitor ids connected / kept away), then ready; it then keeps its sockets
// until "done" so that the script can check the stored statuses.
//
//   soak_load --url http://127.0.0.1:PORT --events FILE --out DIR --password PW
//     [--visitors 10000] [--agents 50] [--rate 500] [--seconds 600] [--senders 64]
//     [--connectors 64] [--threads N] [--prefix soak]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "wsload/http_client.h"
#include "wsload/measure.h"
#include "wsload/peer.h"
#include "wsload/text.h"

namespace wsload {
namespace {

namespace net = boost::asio;

constexpr std::size_t kAgentBase = 1u << 30;  // peer indexes of agents start here
constexpr const char* kToKefu = "soak-v-";     // content of visitor -> agent messages
constexpr const char* kToVisitor = "soak-k-";  // content of agent -> visitor messages
constexpr int kAgentConnectors = 4;
constexpr std::int64_t kVisitorSendGapNs = 2'500'000'000;  // above the limiter's 1 per 2 s

[[noreturn]] void Die(const std::string& what) { wsload::Die("soak_load", what); }

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  Endpoint at;
  std::string events, out, password, prefix = "soak";
  int visitors = 10000, agents = 50, senders = 64, connectors = 64;
  int threads = static_cast<int>(std::min(8u, std::max(2u, std::thread::hardware_concurrency())));
  double rate = 500, seconds = 600;
};

// One visitor or agent and its current socket. `epoch` counts opens and ends:
// odd while connected, so a message records the receiver's epoch when sent
// and the end tells whether that connection lasted.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Peer> peer;  // under mu
  std::string token;           // agents, under mu
  // Visitors, under mu: the id the first login gave and its credential, which
  // every later login shows to stay that visitor.
  std::string visitor_id, credential;
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<bool> gone{false};
  std::atomic<std::int64_t> last_sent{0};
  int attempt = 0;  // failed opens since the last success; reconnect threads only
  bool Up() const { return epoch.load() & 1; }
};

enum State : std::uint8_t { kUnsent, kInFlight, kAcked, kRefused, kNoAnswer };

struct Entry {
  std::atomic<std::uint8_t> state{kUnsent};
  std::atomic<std::uint16_t> deliveries{0};
  std::atomic<std::size_t> receiver{0};  // peer index
  std::uint32_t epoch = 0;               // the receiver's epoch when sent
  std::int64_t sent_ms = 0, answered_ms = 0;
  std::atomic<std::int64_t> received_ms{0};  // the first receipt
};

// Reconnects due at a time, taken by the connecting threads.
class DueQueue {
 public:
  void Push(std::int64_t due_ns, std::size_t index) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(due_ns, index);
    }
    cv_.notify_one();
  }
  // The next due index, or false once stopped.
  bool Pop(std::size_t& index) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return false;
      if (!due_.empty() && due_.begin()->first <= NowNs()) {
        index = due_.begin()->second;
        due_.erase(due_.begin());
        return true;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::int64_t, std::size_t> due_;
  bool stopped_ = false;
};

class Soak : public FrameSink {
 public:
  explicit Soak(Options opt)
      : opt_(std::move(opt)),
        work_(net::make_work_guard(ioc_)),
        visitors_(static_cast<std::size_t>(opt_.visitors)),
        agents_(static_cast<std::size_t>(opt_.agents)),
        ledger_(static_cast<std::size_t>(opt_.rate * (opt_.seconds + 30)) + 1000) {
    for (int i = 0; i < opt_.threads; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  }

  ~Soak() override {
    due_.Stop();
    agents_due_.Stop();
    for (auto& t : connectors_) t.join();
    work_.reset();
    ioc_.stop();
    for (auto& t : io_threads_) t.join();
  }

  void Run() {
    Say(Fmt("== soak on %s:%u: %d visitors, %d agents, %.0f messages/s for %.0f s; %u cores, %d I/O threads",
            opt_.at.host.c_str(), opt_.at.port, opt_.visitors, opt_.agents, opt_.rate, opt_.seconds,
            std::thread::hardware_concurrency(), opt_.threads));
    ConnectAll();
    Load();
    Settle();
    Report();
    WriteLists();
    WaitForEvent("done", 600);
    stopping_ = true;
  }

  void OnFrame(Peer& peer, std::string_view frame) override {
    auto type = TextMember(frame, "type").value_or("");
    if (type != "message") {
      if (peer.index < kAgentBase && (type == "close" || type == "auto_close" || type == "force_close")) ++told_close_;
      return;
    }
    auto content = TextMember(frame, "content").value_or("");
    const char* expected = peer.index >= kAgentBase ? kToKefu : kToVisitor;
    if (auto seq = NumberAfter(content, expected)) return Deliver(static_cast<std::size_t>(*seq), peer.index);
    if (peer.index >= kAgentBase && NumberAfter(content, kToVisitor)) ++echoes_;
  }

  void OnEnd(Peer& peer, const std::string&) override {
    Slot& slot = SlotOf(peer.index);
    {
      std::lock_guard lock(slot.mu);
      if (slot.peer.get() != &peer) return;  // an older socket of the slot
      slot.peer.reset();
      ++slot.epoch;
    }
    ++ended_;
    if (!stopping_ && !slot.gone) QueueOf(peer.index).Push(NowNs() + BackoffNs(1), peer.index);
  }

 private:
  Slot& SlotOf(std::size_t index) {
    return index >= kAgentBase ? agents_[index - kAgentBase] : visitors_[index];
  }
  // The server names a new visitor; "" before visitor i's first login.
  std::string VisitorId(std::size_t i) {
    std::lock_guard lock(visitors_[i].mu);
    return visitors_[i].visitor_id;
  }
  std::string AgentName(std::size_t a) const { return opt_.prefix + std::to_string(a + 1); }
  std::string VisitorAddress(std::size_t i) const { return ForwardedAddress(static_cast<long>(i), 10); }

  // The chat window's pause before another try: doubling from 1 s up to 30 s,
  // up to a fifth less so that many pages do not return at once.
  std::int64_t BackoffNs(int attempt) {
    const double base = std::min(30.0, std::pow(2.0, std::max(0, attempt - 1)));
    std::lock_guard lock(rand_mu_);
    return static_cast<std::int64_t>(base * (1 - std::uniform_real_distribution<>(0, 0.2)(rand_)) * 1e9);
  }

  // ---- sockets ----

  void ConnectAll() {
    // The back office is a browser of its own: agents do not wait in the visitors' queue.
    for (int c = 0; c < opt_.connectors; ++c) connectors_.emplace_back([this] { Reconnector(due_); });
    for (int c = 0; c < kAgentConnectors; ++c) connectors_.emplace_back([this] { Reconnector(agents_due_); });
    const auto t0 = Clock::now();
    for (std::size_t a = 0; a < agents_.size(); ++a) agents_due_.Push(0, kAgentBase + a);
    for (std::size_t i = 0; i < visitors_.size(); ++i) due_.Push(0, i);
    const auto until = t0 + std::chrono::seconds(300);
    while (Clock::now() < until && (UpCount(agents_) < agents_.size() || UpCount(visitors_) < visitors_.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Say(Fmt("  connected %zu of %zu agents and %zu of %zu visitors in %.1f s", UpCount(agents_), agents_.size(),
            UpCount(visitors_), visitors_.size(), s));
    if (UpCount(agents_) < agents_.size() || UpCount(visitors_) < visitors_.size() * 99 / 100)
      Die("too few sockets connected; first error: " + FirstError());
  }

  static std::size_t UpCount(const std::vector<Slot>& slots) {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.Up(); }));
  }

  DueQueue& QueueOf(std::size_t index) { return index >= kAgentBase ? agents_due_ : due_; }

  void Reconnector(DueQueue& queue) {
    HttpClient http(opt_.at.host, opt_.at.port, std::chrono::seconds(10));
    std::size_t index;
    while (queue.Pop(index)) {
      Slot& slot = SlotOf(index);
      if (slot.gone || stopping_ || slot.Up()) continue;
      std::string err = index >= kAgentBase ? OpenAgent(http, index) : OpenVisitor(http, index);
      if (err.empty()) {
        slot.attempt = 0;
        if (killed_ms_) {
          std::lock_guard lock(stats_mu_);
          (index < kAgentBase ? back_after_kill_ms_ : agents_back_after_kill_ms_).push_back(WallMs());
        }
        continue;
      }
      ++open_failures_;
      NoteError(err);
      if (!slot.gone && !stopping_) queue.Push(NowNs() + BackoffNs(++slot.attempt + 1), index);
    }
  }

  // The chat window logs in before every connection, with the id and
  // credential of its first login, then opens its socket.
  std::string OpenVisitor(HttpClient& http, std::size_t i) {
    Slot& slot = visitors_[i];
    std::string id, credential;
    {
      std::lock_guard lock(slot.mu);
      id = slot.visitor_id;
      credential = slot.credential;
    }
    const std::string& agent = AgentName(i % agents_.size());
    Headers headers{{"X-Forwarded-For", VisitorAddress(i)}};
    if (!credential.empty()) headers.emplace_back("X-Visitor-Token", credential);
    Answer ans = http.PostForm("/visitor_login",
                               "to_id=" + UrlEncode(agent) + "&refer=" + UrlEncode("http://soak.example/page") +
                                   "&visitor_id=" + UrlEncode(id),
                               headers);
    auto given_id = TextMember(ans.body, "visitor_id");
    auto given_token = TextMember(ans.body, "visitor_token");
    if (ans.body.find("\"code\":200") == std::string::npos || !given_id || !given_token) {
      return "visitor login: " + ans.error + ans.body.substr(0, 200);
    }
    // Messages already sent to this visitor are looked for under its id.
    if (!id.empty() && *given_id != id) return "visitor login: came back as another visitor: " + std::string(*given_id);
    {
      std::lock_guard lock(slot.mu);
      slot.visitor_id = std::string(*given_id);
      slot.credential = std::string(*given_token);
    }
    return Attach(i, "/ws_visitor?visitor_id=" + UrlEncode(std::string(*given_id)) +
                         "&visitor_token=" + UrlEncode(std::string(*given_token)), {});
  }

  // The back office reopens with the token it has and logs in only when refused.
  std::string OpenAgent(HttpClient& http, std::size_t index) {
    Slot& slot = SlotOf(index);
    std::string token;
    {
      std::lock_guard lock(slot.mu);
      token = slot.token;
    }
    for (int round = 0; round < 2; ++round) {
      if (token.empty()) {
        const std::string name = AgentName(index - kAgentBase);
        Answer ans = http.PostForm("/check", "username=" + UrlEncode(name) + "&password=" + UrlEncode(opt_.password));
        auto t = TextMember(ans.body, "token");
        if (!t) return "agent login of " + name + ": " + ans.error + ans.body.substr(0, 200);
        token = std::string(*t);
        ++agent_logins_;
      }
      std::string err = Attach(index, "/ws_kefu?quorel-token=" + UrlEncode(token), token);
      if (err.empty() || err.rfind("upgrade: HTTP", 0) != 0) return err;
      token.clear();  // refused: the token is no good any more
    }
    return "agent socket refused after a fresh login";
  }

  std::string Attach(std::size_t index, const std::string& target, const std::string& token) {
    auto peer = std::make_shared<Peer>(ioc_, index);
    std::string err = peer->Open(opt_.at.host, opt_.at.port, target, std::chrono::seconds(10));
    if (!err.empty()) return err;
    Slot& slot = SlotOf(index);
    {
      std::lock_guard lock(slot.mu);
      slot.peer = peer;
      if (!token.empty()) slot.token = token;
      ++slot.epoch;
    }
    ++opens_;
    peer->Listen(*this);
    return {};
  }

  void NoteError(const std::string& err) {
    std::lock_guard lock(stats_mu_);
    if (first_error_.empty()) first_error_ = err;
  }
  std::string FirstError() {
    std::lock_guard lock(stats_mu_);
    return first_error_;
  }

  // ---- messages ----

  // Paces message numbers into a short queue; the senders take them. When
  // every sender is busy the number is dropped and counted, so a slow server
  // shows as a lower rate instead of a growing backlog.
  void Load() {
    std::deque<std::size_t> jobs;
    std::mutex jobs_mu;
    std::condition_variable jobs_cv;
    bool done = false;
    std::vector<std::thread> senders;
    for (int s = 0; s < opt_.senders; ++s) {
      senders.emplace_back([&] {
        HttpClient http(opt_.at.host, opt_.at.port, std::chrono::seconds(10));
        for (;;) {
          std::size_t seq;
          {
            std::unique_lock lock(jobs_mu);
            jobs_cv.wait(lock, [&] { return done || !jobs.empty(); });
            if (jobs.empty()) return;
            seq = jobs.front();
            jobs.pop_front();
          }
          Send(http, seq);
        }
      });
    }
    start_ms_ = WallMs();
    std::ofstream(opt_.out + "/started") << start_ms_ << '\n';
    const std::int64_t t0 = NowNs(), end = t0 + static_cast<std::int64_t>(opt_.seconds * 1e9);
    std::size_t issued = 0;
    std::int64_t next_line = t0 + 10'000'000'000;
    Timeline();
    std::int64_t next_events = t0;
    while (NowNs() < end) {
      if (NowNs() >= next_events) {
        ReadEvents();
        next_events = NowNs() + 200'000'000;
      }
      const auto due = static_cast<std::size_t>(static_cast<double>(NowNs() - t0) / 1e9 * opt_.rate);
      {
        std::lock_guard lock(jobs_mu);
        for (; issued < due && issued + 1 < ledger_.size(); ++issued) {
          if (jobs.size() >= static_cast<std::size_t>(opt_.senders) * 2) {
            ++backlog_;
            continue;
          }
          jobs.push_back(issued + 1);
        }
      }
      jobs_cv.notify_all();
      if (NowNs() >= next_line) {
        Timeline();
        next_line += 10'000'000'000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard lock(jobs_mu);
      done = true;
    }
    jobs_cv.notify_all();
    for (auto& t : senders) t.join();
    ReadEvents();
    Timeline();
  }

  // A connected visitor, in turn; a sender also must not have written within
  // the limiter's window.
  std::optional<std::size_t> PickVisitor(bool as_sender) {
    const std::int64_t now = NowNs();
    for (std::size_t tries = 0; tries < visitors_.size(); ++tries) {
      const std::size_t i = next_visitor_++ % visitors_.size();
      Slot& v = visitors_[i];
      if (!v.Up() || v.gone) continue;
      if (!as_sender) return i;
      std::int64_t last = v.last_sent;
      if (now - last >= kVisitorSendGapNs && v.last_sent.compare_exchange_strong(last, now)) return i;
    }
    return std::nullopt;
  }

  void Send(HttpClient& http, std::size_t seq) {
    const bool to_kefu = seq % 2 == 0;
    auto picked = PickVisitor(to_kefu);
    if (!picked) {
      ++no_receiver_;
      return;
    }
    const std::size_t v = *picked, a = v % agents_.size();
    Entry& e = ledger_[seq];
    std::string target, form;
    Headers headers;
    if (to_kefu) {
      e.receiver = kAgentBase + a;
      e.epoch = agents_[a].epoch;
      target = "/2/message";
      std::string credential;
      {
        std::lock_guard lock(visitors_[v].mu);
        credential = visitors_[v].credential;
      }
      form = "from_id=" + UrlEncode(VisitorId(v)) + "&to_id=" + UrlEncode(AgentName(a)) + "&content=" + kToKefu +
             std::to_string(seq) + "&type=visitor";
      headers.emplace_back("X-Forwarded-For", VisitorAddress(v));
      headers.emplace_back("X-Visitor-Token", credential);
    } else {
      std::string token;
      {
        std::lock_guard lock(agents_[a].mu);
        token = agents_[a].token;
      }
      e.receiver = v;
      e.epoch = visitors_[v].epoch;
      const std::string content = kToVisitor + std::to_string(seq);
      // Agents write through both routes; each message from an address of
      // its own, as the per-address limiter would otherwise refuse one agent's pace.
      if (seq % 4 == 1) {
        target = "/2/message";
        form = "from_id=" + UrlEncode(AgentName(a)) + "&to_id=" + UrlEncode(VisitorId(v)) + "&content=" + content +
               "&type=kefu";
      } else {
        target = "/kefu/message";
        form = "to_id=" + UrlEncode(VisitorId(v)) + "&content=" + content + "&type=kefu";
      }
      headers.emplace_back("quorel-token", token);
      // 4096 addresses in turn: each is reused after seconds, far beyond the
      // limiter's window, and the limiter's table is full within the warm-up.
      headers.emplace_back("X-Forwarded-For", ForwardedAddress(static_cast<long>(seq / 2 % 4096), 11));
    }
    e.sent_ms = WallMs();
    e.state.store(kInFlight, std::memory_order_release);
    Answer ans = http.PostForm(target, form, headers);
    e.answered_ms = WallMs();
    if (ans.status == 200 && ans.body.find("\"code\":200") != std::string::npos) {
      e.state = kAcked;
      ++acked_;
      return;
    }
    e.state = ans.status == 0 ? kNoAnswer : kRefused;
    ++(ans.status == 0 ? no_answer_ : refused_);
    const std::string why = ans.status == 0 ? "no answer: " + ans.error : Fmt("HTTP %d ", ans.status) + ans.body.substr(0, 120);
    std::lock_guard lock(stats_mu_);
    ++refusals_[why];
  }

  void Deliver(std::size_t seq, std::size_t receiver) {
    if (seq == 0 || seq >= ledger_.size()) return ++strays_, void();
    Entry& e = ledger_[seq];
    if (e.state.load(std::memory_order_acquire) == kUnsent) return ++strays_, void();
    if (e.receiver != receiver) ++misrouted_;
    if (e.deliveries++ == 0) e.received_ms = WallMs();
    ++delivered_;
  }

  // ---- events from the script ----

  void ReadEvents() {
    if (opt_.events.empty()) return;
    std::ifstream in(opt_.events);
    std::string name;
    std::int64_t ms;
    std::size_t n = 0;
    while (in >> name >> ms) {
      if (n++ < events_seen_) continue;
      ++events_seen_;
      events_[name] = ms;
      Say(Fmt("  event %s at +%.1f s", name.c_str(), (ms - start_ms_) / 1e3));
      if (name == "kill_soon") KeepAway();
      if (name == "server_killed") killed_ms_ = ms;
    }
  }

  void WaitForEvent(const std::string& name, double limit) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (!events_.count(name) && Clock::now() < until) {
      ReadEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // One visitor in ten does not come back after the server's restart.
  void KeepAway() {
    for (std::size_t i = 9; i < visitors_.size(); i += 10) visitors_[i].gone = true;
  }

  // ---- accounting ----

  void Timeline() {
    Say(Fmt("  +%5.0f s  acked %7ld  refused %6ld  no answer %5ld  delivered %7ld  up: %5zu visitors %2zu agents  "
            "load %s",
            (WallMs() - start_ms_) / 1e3, acked_.load(), refused_.load(), no_answer_.load(), delivered_.load(),
            UpCount(visitors_), UpCount(agents_), LoadAverage().c_str()));
  }

  static std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
  }

  struct Counts {
    long acked = 0, delivered = 0, lost = 0, duplicated = 0, dropped_receiver = 0, offline_receiver = 0,
         unacked_delivered = 0, to_kefu = 0, to_visitor = 0;
  };

  // Request to answer and request to receipt of acknowledged messages.
  void Latencies() {
    std::vector<std::int64_t> answer, receipt;
    for (std::size_t seq = 1; seq < ledger_.size(); ++seq) {
      Entry& e = ledger_[seq];
      if (e.state != kAcked) continue;
      answer.push_back(e.answered_ms - e.sent_ms);
      if (e.received_ms) receipt.push_back(e.received_ms - e.sent_ms);
    }
    Say(Fmt("  acknowledged messages: request to answer p50 %ld ms, p99 %ld ms, max %ld ms; request to receipt p50 "
            "%ld ms, p99 %ld ms, max %ld ms",
            static_cast<long>(Percentile(answer, 0.5)), static_cast<long>(Percentile(answer, 0.99)),
            static_cast<long>(Percentile(answer, 1.0)), static_cast<long>(Percentile(receipt, 0.5)),
            static_cast<long>(Percentile(receipt, 0.99)), static_cast<long>(Percentile(receipt, 1.0))));
    Result("answer_p99_ms", static_cast<double>(Percentile(answer, 0.99)));
    Result("receipt_p50_ms", static_cast<double>(Percentile(receipt, 0.5)));
    Result("receipt_p99_ms", static_cast<double>(Percentile(receipt, 0.99)));
  }

  Counts Count() {
    Counts c;
    for (std::size_t seq = 1; seq < ledger_.size(); ++seq) {
      Entry& e = ledger_[seq];
      const auto state = e.state.load();
      const auto got = e.deliveries.load();
      if (state != kAcked) {
        c.unacked_delivered += got > 0;
        continue;
      }
      ++c.acked;
      ++(seq % 2 == 0 ? c.to_kefu : c.to_visitor);
      if (got > 1) ++c.duplicated;
      if (got > 0) {
        ++c.delivered;
        continue;
      }
      if (!(e.epoch & 1)) {
        ++c.offline_receiver;  // acknowledged for a receiver that was not connected
      } else if (SlotOf(e.receiver).epoch != e.epoch) {
        ++c.dropped_receiver;  // its socket ended before the push could arrive
      } else {
        ++c.lost;
      }
    }
    return c;
  }

  // Waits until every acknowledged message with a connected receiver has
  // arrived, or nothing has moved for 5 s (at most 60 s).
  void Settle() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    long last = -1;
    auto still = Clock::now();
    while (Clock::now() < until) {
      Counts c = Count();
      if (c.lost == 0) break;
      if (c.lost != last) {
        last = c.lost;
        still = Clock::now();
      } else if (Clock::now() - still > std::chrono::seconds(5)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The first acknowledgement answered at or after `from_ms`, in seconds after it; -1 when none.
  double FirstAckAfter(std::int64_t from_ms) {
    std::int64_t first = -1;
    for (std::size_t seq = 1; seq < ledger_.size(); ++seq) {
      Entry& e = ledger_[seq];
      if (e.state == kAcked && e.answered_ms >= from_ms && (first < 0 || e.answered_ms < first)) first = e.answered_ms;
    }
    return first < 0 ? -1 : (first - from_ms) / 1e3;
  }

  // Answers other than acknowledgements between two moments.
  long UnackedBetween(std::int64_t from_ms, std::int64_t to_ms) {
    long n = 0;
    for (std::size_t seq = 1; seq < ledger_.size(); ++seq) {
      Entry& e = ledger_[seq];
      const auto state = e.state.load();
      n += (state == kRefused || state == kNoAnswer) && e.answered_ms >= from_ms && e.answered_ms <= to_ms;
    }
    return n;
  }

  void Report() {
    Counts c = Count();
    const double elapsed = opt_.seconds;
    Say(Fmt("  acknowledged %ld (%ld visitor -> agent, %ld agent -> visitor), %.1f/s; delivered %ld, lost %ld, "
            "duplicated %ld, misrouted %ld",
            c.acked, c.to_kefu, c.to_visitor, c.acked / elapsed, c.delivered, c.lost, c.duplicated, misrouted_.load()));
    Say(Fmt("  not expected to arrive: %ld receivers were offline when sent, %ld receivers' sockets ended first; "
            "%ld unacknowledged but delivered; %ld echoes to agents, %ld stray frames",
            c.offline_receiver, c.dropped_receiver, c.unacked_delivered, echoes_.load(), strays_.load()));
    Latencies();
    Say(Fmt("  not sent: %ld with every sender busy, %ld without a free visitor; refused %ld, without answer %ld",
            backlog_.load(), no_receiver_.load(), refused_.load(), no_answer_.load()));
    {
      std::lock_guard lock(stats_mu_);
      for (const auto& [why, n] : refusals_) Say(Fmt("    %6ld x %s", n, why.c_str()));
    }
    Say(Fmt("  sockets: %ld opened, %ld ended, %ld failed opens, %ld agent logins, %ld close pushes to visitors",
            opens_.load(), ended_.load(), open_failures_.load(), agent_logins_.load(), told_close_.load()));
    Result("acked", static_cast<double>(c.acked));
    Result("acked_per_s", c.acked / elapsed);
    Result("delivered", static_cast<double>(c.delivered));
    Result("lost", static_cast<double>(c.lost));
    Result("duplicated", static_cast<double>(c.duplicated));
    Result("misrouted", static_cast<double>(misrouted_));
    Result("receiver_offline", static_cast<double>(c.offline_receiver));
    Result("receiver_dropped", static_cast<double>(c.dropped_receiver));
    Result("refused", static_cast<double>(refused_));
    Result("no_answer", static_cast<double>(no_answer_));
    Result("not_sent", static_cast<double>(backlog_ + no_receiver_));
    if (events_.count("db_up")) {
      const double back = FirstAckAfter(events_["db_up"]);
      Result("db_recovery_s", back);
      const std::int64_t until = back < 0 ? WallMs() : events_["db_up"] + static_cast<std::int64_t>(back * 1e3);
      Result("db_outage_refused", static_cast<double>(UnackedBetween(events_["db_down"], until)));
    }
    if (events_.count("server_up")) {
      const std::int64_t up = events_["server_up"];
      Result("restart_first_ack_s", FirstAckAfter(up));
      std::vector<std::int64_t> back, agents_back;
      {
        std::lock_guard lock(stats_mu_);
        for (std::int64_t t : back_after_kill_ms_) back.push_back(std::max<std::int64_t>(0, t - up));
        for (std::int64_t t : agents_back_after_kill_ms_) agents_back.push_back(std::max<std::int64_t>(0, t - up));
      }
      for (auto [what, times] : {std::pair{"visitor", &back}, std::pair{"agent", &agents_back}}) {
        Say(Fmt("  after the restart %zu %s sockets came back: p50 %.1f s, p90 %.1f s, last %.1f s after the server "
                "was up",
                times->size(), what, Percentile(*times, 0.5) / 1e3, Percentile(*times, 0.9) / 1e3,
                Percentile(*times, 1.0) / 1e3));
      }
      Result("restart_agents_reconnected", static_cast<double>(agents_back.size()));
      Result("restart_reconnected", static_cast<double>(back.size()));
      Result("restart_reconnect_p90_s", Percentile(back, 0.9) / 1e3);
    }
  }

  void WriteLists() {
    std::ofstream acked(opt_.out + "/acked.txt"), online(opt_.out + "/online.txt"), gone(opt_.out + "/gone.txt");
    for (std::size_t seq = 1; seq < ledger_.size(); ++seq) {
      if (ledger_[seq].state == kAcked) acked << (seq % 2 == 0 ? kToKefu : kToVisitor) << seq << '\n';
    }
    std::size_t up = 0, away = 0;
    for (std::size_t i = 0; i < visitors_.size(); ++i) {
      if (visitors_[i].gone) {
        gone << VisitorId(i) << '\n';
        ++away;
      } else if (visitors_[i].Up()) {
        online << VisitorId(i) << '\n';
        ++up;
      }
    }
    acked.close();
    online.close();
    gone.close();
    Say(Fmt("  visitors now: %zu connected, %zu kept away, %zu neither", up, away, visitors_.size() - up - away));
    std::ofstream(opt_.out + "/ready") << "ready\n";
  }

  Options opt_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_, connectors_;
  std::vector<Slot> visitors_, agents_;
  std::vector<Entry> ledger_;
  DueQueue due_, agents_due_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> next_visitor_{0};
  std::atomic<long> acked_{0}, refused_{0}, no_answer_{0}, delivered_{0}, backlog_{0}, no_receiver_{0}, misrouted_{0},
      strays_{0}, echoes_{0}, told_close_{0}, opens_{0}, ended_{0}, open_failures_{0}, agent_logins_{0};
  std::atomic<std::int64_t> killed_ms_{0};
  std::int64_t start_ms_ = 0;
  std::size_t events_seen_ = 0;
  std::map<std::string, std::int64_t> events_;  // main thread only
  std::mutex rand_mu_;
  std::mt19937 rand_{std::random_device{}()};
  std::mutex stats_mu_;
  std::string first_error_;
  std::map<std::string, long> refusals_;
  std::vector<std::int64_t> back_after_kill_ms_, agents_back_after_kill_ms_;
};

Options Parse(int argc, char** argv) {
  Options o;
  const std::pair<const char*, int*> counts[] = {{"--visitors", &o.visitors}, {"--agents", &o.agents},
                                                 {"--senders", &o.senders},   {"--connectors", &o.connectors},
                                                 {"--threads", &o.threads}};
  const std::pair<const char*, std::string*> texts[] = {
      {"--events", &o.events}, {"--out", &o.out}, {"--password", &o.password}, {"--prefix", &o.prefix}};
  ArgWalk args(argc, argv, "soak_load");
  auto value = [&] { return args.Value(); };
  for (std::string a; args.Next(a);) {
    auto text = std::find_if(std::begin(texts), std::end(texts), [&](auto& t) { return a == t.first; });
    if (args.Count(a, counts)) {
      continue;
    } else if (text != std::end(texts)) {
      *text->second = value();
    } else if (a == "--url") {
      auto e = ParseUrl(value());
      if (!e) Die("--url must be http://HOST:PORT");
      o.at = *e;
    } else if (a == "--rate") {
      o.rate = std::max(1.0, std::atof(value().c_str()));
    } else if (a == "--seconds") {
      o.seconds = std::max(1.0, std::atof(value().c_str()));
    } else {
      Die("unknown argument " + a);
    }
  }
  if (o.at.port == 0 || o.out.empty() || o.password.empty())
    Die("usage: soak_load --url http://HOST:PORT --out DIR --password PW [--events FILE] [options]");
  return o;
}

}  // namespace
}  // namespace wsload

int main(int argc, char** argv) {
  wsload::Options options = wsload::Parse(argc, argv);
  wsload::RequireOpenFiles("soak_load", options.visitors + options.agents,
                           options.visitors + options.agents + options.senders + options.connectors + 100);
  wsload::Soak(std::move(options)).Run();
  return 0;
}
