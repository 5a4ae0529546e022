// Load tool of bench/ws.sh: holds thousands of WebSocket clients against a
// tarvo server (or the reference server) and measures, printing each figure
// as a line "RESULT key value":
//   memory     KiB of server RSS per idle visitor socket (logged in, connected)
//   broadcast  GET /message_notice to every connected visitor: deliveries/s,
//              p50/p99 from request to receipt
//   message    POST /2/message from visitors to connected agents at each
//              sender count: messages/s, p99 from request to the agent's push
//   flood      p99 of GET /notice while sockets send "ping" frames without pause
//
//   ws_load --url http://127.0.0.1:PORT --pid PID [--reference] [options]
// Options (defaults in parentheses): --visitors (15000) --broadcast (10000)
// --warmup (500) --rounds (5) --agent NAME:PASSWORD (repeatable; visitors log
// in to the agents in turn, the first one's token sends the broadcast) --senders (16,64)
// --seconds (10) --flood (5000) --threads (I/O threads, min(8, cores))
// --connectors (16) --phases (memory,broadcast,message,flood)
// --after-messages CMD (a shell command run after each sender count's
// messages, with "{c}" replaced by the count, while every socket stays open:
// the yardsticks of the same moment, on a machine whose speed drifts).
// The reference server supports memory and broadcast only.
// Several servers of one service: --visitor-urls URL,... spreads the visitors
// over them (visitor i logs in, connects and writes at URL i mod n),
// --agent-urls URL,... the agents (agent a at URL a mod n); --pid PID,... sums
// the servers' memory and what they spend. Both default to --url.
// --db-pid PID: the database, whose spending over the messages is printed too.
// For each sender count, the servers' (and the database's) CPU time and their
// threads' voluntary switches over the measured window are printed per message
// acknowledged in it (see wsload/usage.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "wsload/http_client.h"
#include "wsload/measure.h"
#include "wsload/peer.h"
#include "wsload/text.h"
#include "wsload/usage.h"

namespace wsload {
namespace {

namespace net = boost::asio;

// Visitor indexes count up from 0 and double as positions in visitors_, logins_ and notice_at_; an
// agent's is this base plus its position in agents_. OnFrame and OnEnd tell the two kinds apart by
// comparing with this value.
constexpr std::size_t kAgentBase = 1u << 30;  // peer indexes of agents start here
// Size of sent_at_. Message numbers start at 1 and run on across the sender counts, so a whole run
// can send at most 4194303 messages; a sender that draws a higher number stops.
constexpr std::size_t kMaxMessages = 1u << 22;
constexpr const char* kNoticePrefix = "bench-notice-";
constexpr const char* kMessagePrefix = "bench-m-";

struct Agent {
  std::string name, password, token;
};

// Parse fills this in. pids lists the server processes whose memory and CPU are summed, while pid
// is just the first of them, kept for the heading and the usage check.
struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  long pid = 0;
  std::vector<long> pids;
  long db_pid = 0;
  std::vector<Endpoint> visitor_at, agent_at;
  bool reference = false;
  int visitors = 15000, broadcast = 10000, warmup = 500, rounds = 5, flood = 5000, connectors = 16;
  // Stays within 2 to 8: a single core still gives 2, 4 cores give 4 and 32 give 8. The lower
  // bound also covers hardware_concurrency() returning 0 when the count is unknown.
  int threads = static_cast<int>(std::min(8u, std::max(2u, std::thread::hardware_concurrency())));
  double seconds = 10;
  std::vector<int> senders{16, 64};
  std::vector<Agent> agents;
  std::set<std::string> phases{"memory", "broadcast", "message", "flood"};
  std::string after_messages;
};

// Two arguments select the shared function rather than this one, so the call does not recurse.
[[noreturn]] void Die(const std::string& what) { wsload::Die("ws_load", what); }

// A set of latencies in nanoseconds, turned into milliseconds only for printing. Percentile 1.0 is
// the largest sample.
struct Figures {
  std::vector<std::int64_t> samples;
  void Print(const std::string& what) const {
    Say(Fmt("  %s: n=%zu p50 %.2f ms  p99 %.2f ms  max %.2f ms", what.c_str(), samples.size(),
            Ms(Percentile(samples, 0.5)), Ms(Percentile(samples, 0.99)), Ms(Percentile(samples, 1.0))));
  }
};

// Run drives the phases from the calling thread, while opt_.threads threads run ioc_ and deliver
// the sockets' frames to OnFrame and OnEnd. The two sides meet in atomics and in push_latency_,
// which push_mu_ guards. The phases share their sockets: what one phase leaves open in visitors_,
// the next one uses.
class Bench : public FrameSink {
 public:
  // The work guard keeps ioc_.run() from returning while no socket has anything pending, as is the
  // case before the first peer connects. notice_at_ and sent_at_ get their full size here because
  // a vector of atomics cannot grow later.
  explicit Bench(Options opt)
      : opt_(std::move(opt)),
        work_(net::make_work_guard(ioc_)),
        notice_at_(static_cast<std::size_t>(opt_.visitors)),
        sent_at_(kMaxMessages) {
    // The threads start in the body, after the members are constructed, because handlers running
    // on them use those members.
    for (int i = 0; i < opt_.threads; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  }

  // stop() makes run() return even though sockets are still open. The joins must come before the
  // members are destroyed, since a running handler may still touch the counters and vectors.
  ~Bench() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : io_threads_) t.join();
  }

  // The order matters: visitors log in to agents and the broadcast needs the first agent's token,
  // so agents connect first. Memory then opens the full set of visitors, Broadcast closes those
  // beyond its own number, and the later phases reuse the rest or fill the gaps.
  void Run() {
    const char* what = opt_.reference ? "reference" : "tarvo";
    Say(Fmt("== %s on %s:%u, pid %ld, %u cores, load tool with %d I/O threads", what, opt_.host.c_str(), opt_.port,
            opt_.pid, std::thread::hardware_concurrency(), opt_.threads));
    if (!opt_.reference) ConnectAgents();
    if (Has("memory")) Memory();
    if (Has("broadcast")) Broadcast();
    if (!opt_.reference && Has("message")) {
      for (int c : opt_.senders) {
        Messages(c);
        if (!opt_.after_messages.empty()) RunAfterMessages(c);
      }
    }
    if (!opt_.reference && Has("flood")) Flood();
    Say(Fmt("  frames seen by visitors: %ld pong, %ld close/auto_close/force_close; by agents: %ld close, %ld many pong",
            pongs_.load(), visitor_closes_.load(), agent_closes_.load(), agent_pings_.load()));
    // From here on OnEnd no longer warns about agents, whose connections end as the tool shuts
    // down.
    finished_ = true;
  }

  // Runs on the I/O threads, for several peers at the same time, so the visitor branch works with
  // atomics alone and takes no lock.
  void OnFrame(Peer& peer, std::string_view frame) override {
    ++frames_;
    auto type = TextMember(frame, "type").value_or("");
    if (peer.index >= kAgentBase) return OnAgentFrame(type, frame);
    if (type == "notice") {
      auto n = NumberAfter(TextMember(frame, "data").value_or(""), kNoticePrefix);
      // The acquire pairs with the release store in Broadcast: a handler that sees the new round
      // number also sees the round_start_ written before it. A notice that carries another round's
      // number is ignored.
      if (n && *n == round_.load(std::memory_order_acquire)) {
        std::int64_t expected = 0;
        // The slot holds the delay since the round's start, with 0 meaning not yet received. The
        // exchange succeeds only from 0, so a repeated notice neither overwrites the first delay
        // nor raises notices_, which Broadcast compares with the number of receivers.
        if (notice_at_[peer.index].compare_exchange_strong(expected, NowNs() - round_start_.load())) ++notices_;
      }
    } else if (type == "pong") {
      ++pongs_;
    } else if (type == "close" || type == "auto_close" || type == "force_close") {
      ++visitor_closes_;
    }
  }

  // The end of a visitor's socket is just counted, for KeepVisitors to wait on. An agent's end is
  // flagged as well, so that ReconnectEndedAgents can bring it back before the next message run.
  void OnEnd(Peer& peer, const std::string& why) override {
    if (peer.index < kAgentBase) {
      ++visitors_ended_;
    } else if (!finished_) {
      agent_ended_[peer.index - kAgentBase] = true;
      Say("  warning: the connection of agent " + opt_.agents[peer.index - kAgentBase].name + " ended: " + why);
    }
  }

 private:
  bool Has(const std::string& phase) const { return opt_.phases.count(phase) > 0; }

  void OnAgentFrame(std::string_view type, std::string_view frame) {
    if (type == "userOnline") {
      ++user_online_;
    } else if (type == "userOffline") {
      ++user_offline_;
    } else if (type == "close") {
      ++agent_closes_;
    } else if (type == "many pong") {
      ++agent_pings_;
    } else if (type == "message") {
      // The message number travels inside the content, which lets the push be matched with its
      // send time without any id from the server. The range check protects the index into
      // sent_at_, as the number comes from received text.
      auto seq = NumberAfter(TextMember(frame, "content").value_or(""), kMessagePrefix);
      if (!seq || *seq <= 0 || static_cast<std::size_t>(*seq) >= kMaxMessages) return;
      // Taking the time and clearing it in one step means that when a message is pushed more than
      // once, one push gets the time and the others get 0. Pushes left over from an earlier sender
      // count carry a time before the new measure_from_ and are dropped too.
      std::int64_t sent = sent_at_[static_cast<std::size_t>(*seq)].exchange(0);
      if (sent < measure_from_) return;  // a repeat (0), or sent before the measured window
      // Taken before the lock, so that waiting for push_mu_ does not count as server latency.
      std::int64_t latency = NowNs() - sent;
      std::lock_guard lock(push_mu_);
      push_latency_.push_back(latency);
    }
  }

  // Waits until no frame has arrived for a second (at most `limit` seconds),
  // so that the server's background work of the last step is done.
  void Settle(double limit = 30) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    // No count equals -1, so the first pass sleeps for at least one second. With counts of 500,
    // 620 and 620 at successive looks it returns at the third, after two seconds. Reaching the
    // limit ends the wait without an error.
    long last = -1;
    while (Clock::now() < until) {
      long now = frames_.load();
      if (now == last) return;
      last = now;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  // Polls every 20 ms and does not report whether the condition was met or the time ran out;
  // callers print the counts they reached.
  void WaitFor(const std::function<bool()>& done, double limit) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  long Rss() const { return SumKib("VmRSS"); }
  // Adds the field over the server processes. For VmHWM this is the sum of each process's own
  // peak, and those need not have occurred at the same moment.
  long SumKib(const std::string& field) const {
    long sum = 0;
    for (long pid : opt_.pids) sum += ProcStatusKib(pid, field);
    return sum;
  }
  // Parse guarantees a non-empty list, so the modulo is defined. With three URLs visitor 7 belongs
  // to URL 1, and it logs in, connects and writes there.
  const Endpoint& VisitorAt(std::size_t i) const { return opt_.visitor_at[i % opt_.visitor_at.size()]; }

  void ConnectAgents() {
    if (opt_.agents.empty()) Die("tarvo needs at least one --agent NAME:PASSWORD");
    // Replaced as a whole because atomics cannot be moved by a resize. This is possible here since
    // no agent is listening yet.
    agent_ended_ = std::vector<std::atomic<bool>>(opt_.agents.size());
    agents_.resize(opt_.agents.size());
    for (std::size_t a = 0; a < opt_.agents.size(); ++a) ConnectAgent(a);
    Say(Fmt("  %zu agents connected", agents_.size()));
  }

  // Logs in for a token, opens the agent's socket with it, then starts listening. It serves both
  // the first connection and a reconnection, which replaces the stored token and peer. Any failure
  // ends the run, since the figures depend on the agents being there.
  void ConnectAgent(std::size_t a) {
    Agent& agent = opt_.agents[a];
    const Endpoint& at = opt_.agent_at[a % opt_.agent_at.size()];
    HttpClient http(at.host, at.port);
    Answer ans = http.PostForm("/check", "username=" + UrlEncode(agent.name) + "&password=" + UrlEncode(agent.password));
    auto token = TextMember(ans.body, "token");
    if (!token) Die("login of agent " + agent.name + " failed: " + ans.error + ans.body);
    agent.token = std::string(*token);
    auto peer = std::make_shared<Peer>(ioc_, kAgentBase + a);
    std::string err = peer->Open(at.host, at.port, "/ws_kefu?quorel-token=" + UrlEncode(agent.token));
    if (!err.empty()) Die("agent " + agent.name + " could not connect: " + err);
    // Cleared before Listen, because from then on an I/O thread may report the end of this
    // connection; clearing it afterwards could erase that report.
    agent_ended_[a] = false;
    peer->Listen(*this);
    agents_[a] = peer;
  }

  // The message figures are about connected agents: one the server dropped
  // earlier (said so when it happened) comes back first.
  void ReconnectEndedAgents() {
    for (std::size_t a = 0; a < agents_.size(); ++a) {
      if (!agent_ended_[a]) continue;
      ConnectAgent(a);
      Say("  agent " + opt_.agents[a].name + " connected again");
    }
    // Runs even when no agent was reconnected, so that pushes caused by visitors who just
    // connected die down before messages are timed.
    Settle(10);
  }

  // The process id keeps the ids of different runs apart. The reference server is given this id as
  // it is; tarvo's login answer replaces it.
  std::string VisitorId(int i) const { return Fmt("bench%ld-%d", static_cast<long>(getpid()), i); }

  // Logs visitors [from, to) in (tarvo only) and opens their sockets, from
  // several connecting threads at once.
  void ConnectVisitors(int from, int to) {
    // Both vectors reach their size before the threads start. Each thread then writes only the
    // slots whose index it drew, so no lock is needed. They never shrink, which keeps visitors
    // outside this range.
    visitors_.resize(static_cast<std::size_t>(std::max<int>(to, static_cast<int>(visitors_.size()))));
    logins_.resize(visitors_.size());
    std::atomic<int> next{from};
    std::atomic<long> failed{0};
    std::mutex err_mu;
    std::string first_error;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < opt_.connectors; ++c) {
      threads.emplace_back([&] {
        std::vector<std::unique_ptr<HttpClient>> clients;
        // One client per URL for each thread, in the order of visitor_at, so that i modulo the
        // size picks the same server here as in VisitorAt.
        for (const Endpoint& e : opt_.visitor_at) clients.push_back(std::make_unique<HttpClient>(e.host, e.port));
        // The shared counter hands each index to exactly one thread. Threads push it past `to` as
        // they finish, which does no harm.
        for (int i = next++; i < to; i = next++) {
          // A filled slot is skipped, so Messages and Flood can ask for a range starting at 0 and
          // have just its gaps connected.
          if (visitors_[static_cast<std::size_t>(i)]) continue;
          const Endpoint& at = VisitorAt(static_cast<std::size_t>(i));
          HttpClient& http = *clients[static_cast<std::size_t>(i) % clients.size()];
          VisitorLogin& login = logins_[static_cast<std::size_t>(i)];
          login.id = VisitorId(i);
          std::string err;
          if (!opt_.reference) {
            // tarvo gives a new visitor its id and the credential that goes with it.
            const std::string& agent = opt_.agents[static_cast<std::size_t>(i) % opt_.agents.size()].name;
            Answer ans = http.PostForm("/visitor_login", "to_id=" + UrlEncode(agent) +
                                                             "&refer=" + UrlEncode("http://bench.example/page"));
            auto id = TextMember(ans.body, "visitor_id");
            auto token = TextMember(ans.body, "visitor_token");
            // A login counts as failed if the success code or either field is missing; the socket
            // is then not opened and the answer's text becomes the reported error.
            if (ans.body.find("\"code\":200") == std::string::npos || !id || !token) {
              err = "login: " + ans.error + ans.body;
            } else {
              login.id = std::string(*id);
              login.token = std::string(*token);
            }
          }
          auto peer = std::make_shared<Peer>(ioc_, static_cast<std::size_t>(i));
          if (err.empty()) {
            const std::string target =
                "/ws_visitor?visitor_id=" + UrlEncode(login.id) + "&visitor_token=" + UrlEncode(login.token);
            err = peer->Open(at.host, at.port, target);
          }
          if (!err.empty()) {
            ++failed;
            std::lock_guard lock(err_mu);
            if (first_error.empty()) first_error = err;
            // The slot stays null, so Connected leaves this visitor out and a later call for the
            // range tries it again.
            continue;
          }
          peer->Listen(*this);
          visitors_[static_cast<std::size_t>(i)] = peer;
        }
      });
    }
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Say(Fmt("  visitors %d..%d connected in %.1f s (%.0f/s), %ld failed%s%s", from, to - 1, s, (to - from) / s,
            failed.load(), first_error.empty() ? "" : ": ", first_error.c_str()));
    // One percent may fail, in integer division: of 14500 visitors 145 failures pass and 146 end
    // the run. Below 100 visitors the allowance is 0, so a single failure ends it.
    if (failed > (to - from) / 100) Die("too many visitors failed to connect");
  }

  // Counts filled slots, and a range reaching beyond the vector is cut off at its end. OnEnd
  // leaves the slots alone, so this is the number opened and not closed by KeepVisitors.
  long Connected(int from, int to) const {
    long n = 0;
    for (int i = from; i < to && i < static_cast<int>(visitors_.size()); ++i) n += visitors_[static_cast<std::size_t>(i)] != nullptr;
    return n;
  }

  // The baseline is read with the warm-up visitors already connected, so memory the server takes
  // once for its first clients is in both readings and cancels out. For example, growth from 50000
  // to 340000 KiB over 14500 added sockets gives 20 KiB each. If the warm-up already covers every
  // visitor, nothing is added and the figure is 0.
  void Memory() {
    const int warm = std::min(opt_.warmup, opt_.visitors);
    ConnectVisitors(0, warm);
    Settle();
    const long before = Rss();
    ConnectVisitors(warm, opt_.visitors);
    Settle();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = Rss();
    const long added = Connected(warm, opt_.visitors);
    const double per = added > 0 ? static_cast<double>(after - before) / static_cast<double>(added) : 0;
    Say(Fmt("  memory: RSS %ld KiB with %d visitors, %ld KiB with %ld: %.2f KiB per visitor socket (VmHWM %ld KiB)",
            before, warm, after, added + Connected(0, warm), per, SumKib("VmHWM")));
    if (!opt_.reference) Say(Fmt("  agent pushes: %ld userOnline", user_online_.load()));
    Result("memory_kib_per_socket", per);
    Result("memory_rss_kib", static_cast<double>(after));
  }

  // Keeps `count` visitors open, closing the rest.
  void KeepVisitors(int count) {
    long closing = 0;
    // The counters run on from the start of the program, so the closings of this call are measured
    // as differences from these values.
    const long offline0 = user_offline_, ended0 = visitors_ended_;
    for (std::size_t i = static_cast<std::size_t>(count); i < visitors_.size(); ++i) {
      if (!visitors_[i]) continue;
      visitors_[i]->Close();
      visitors_[i].reset();
      ++closing;
    }
    if (closing == 0) return;
    // The closing is awaited at both ends, first the visitors' sockets and then the agents'
    // userOffline pushes, so that the server's work on departures does not run into the next
    // measurement. Each wait gives up after 30 seconds.
    WaitFor([&] { return visitors_ended_ - ended0 >= closing; }, 30);
    if (!opt_.reference) WaitFor([&] { return user_offline_ - offline0 >= closing; }, 30);
    Settle();
    Say(Fmt("  closed %ld visitors (%ld ended", closing, visitors_ended_ - ended0) +
        (opt_.reference ? std::string(")") : Fmt(", agents told %ld userOffline)", user_offline_ - offline0)));
  }

  void Broadcast() {
    // Connects visitors only when no earlier phase has done so; after Memory the call below closes
    // the surplus instead.
    if (visitors_.empty()) ConnectVisitors(0, opt_.broadcast);
    KeepVisitors(opt_.broadcast);
    const long receivers = Connected(0, opt_.broadcast);
    HttpClient http(opt_.host, opt_.port);
    std::vector<double> rates;
    Figures all;
    for (int r = 1; r <= opt_.rounds; ++r) {
      // The slots and the counter are cleared before the new round number is published, since
      // handlers start accepting this round's notices as soon as they read that number.
      for (int i = 0; i < opt_.broadcast; ++i) notice_at_[static_cast<std::size_t>(i)] = 0;
      notices_ = 0;
      std::string target = "/message_notice?msg=" + std::string(kNoticePrefix) + std::to_string(r);
      if (!opt_.reference) target += "&quorel-token=" + UrlEncode(opt_.agents[0].token);
      round_start_ = NowNs();
      round_.store(r, std::memory_order_release);
      Answer ans = http.Get(target);
      // Time until the HTTP answer. Deliveries are timed separately by OnFrame and may arrive
      // before or after it.
      const std::int64_t answered = NowNs() - round_start_;
      if (ans.body.find("\"code\":200") == std::string::npos) Die("broadcast refused: " + ans.error + ans.body);
      // A notice that never arrives costs the full 30 seconds and then shows as a shortfall in the
      // printed count; it does not end the run.
      WaitFor([&] { return notices_ >= receivers; }, 30);
      Figures round;
      for (int i = 0; i < opt_.broadcast; ++i)
        if (auto t = notice_at_[static_cast<std::size_t>(i)].load()) round.samples.push_back(t);
      // The largest delay is the moment the last visitor was reached, and the rate is the
      // deliveries divided by it: 10000 notices with the last after 250 ms make 40000/s.
      const std::int64_t last = Percentile(round.samples, 1.0);
      const double rate = last > 0 ? static_cast<double>(round.samples.size()) / (static_cast<double>(last) / 1e9) : 0;
      rates.push_back(rate);
      all.samples.insert(all.samples.end(), round.samples.begin(), round.samples.end());
      Say(Fmt("  broadcast %d: %zu of %ld delivered, last after %.1f ms (%.0f/s), answer after %.1f ms", r,
              round.samples.size(), receivers, Ms(last), rate, Ms(answered)));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // No round has this number, so a notice that arrives after the phase is no longer recorded.
    round_ = -1;
    std::sort(rates.begin(), rates.end());
    all.Print("broadcast request to receipt, all rounds");
    // The rate is the median of the rounds, the third of five; for an even number of rounds it is
    // the upper of the two middle ones. The percentiles below are taken over the samples of all
    // rounds together.
    Result("broadcast_per_s", rates.empty() ? 0 : rates[rates.size() / 2]);
    Result("broadcast_p50_ms", Ms(Percentile(all.samples, 0.5)));
    Result("broadcast_p99_ms", Ms(Percentile(all.samples, 0.99)));
  }

  void RunAfterMessages(int senders) {
    std::string command = opt_.after_messages;
    // Replaces each occurrence in turn. The inserted text consists of digits, so it can never form
    // a new "{c}" and the loop ends.
    for (std::size_t at; (at = command.find("{c}")) != std::string::npos;) command.replace(at, 3, std::to_string(senders));
    // Buffered lines must go out before the command writes to the same output, or the results
    // would appear out of order.
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) Die("--after-messages failed: " + command);
  }

  // Each of the `senders` threads writes as one visitor and sends its next message only after the
  // previous answer, so the load adapts to the server's speed. Latency to the answer is collected
  // per thread, and latency to the agent's push is collected by OnAgentFrame through sent_at_.
  void Messages(int senders) {
    if (Connected(0, senders) < senders) ConnectVisitors(0, senders);
    ReconnectEndedAgents();
    {
      std::lock_guard lock(push_mu_);
      push_latency_.clear();
    }
    std::atomic<long> ok{0}, refused{0}, acked_in_window{0};
    std::mutex err_mu;
    std::string first_error;
    std::vector<Figures> answers(static_cast<std::size_t>(senders));
    // The first second fills the server's pools and is not counted.
    const std::int64_t start = NowNs() + 1'000'000'000, deadline = start + static_cast<std::int64_t>(opt_.seconds * 1e9);
    measure_from_ = start;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        const Endpoint& at = VisitorAt(static_cast<std::size_t>(s));
        HttpClient http(at.host, at.port);
        const VisitorLogin& login = logins_[static_cast<std::size_t>(s)];
        const std::string from = UrlEncode(login.id);
        const std::string to = UrlEncode(opt_.agents[static_cast<std::size_t>(s) % opt_.agents.size()].name);
        while (NowNs() < deadline) {
          // Drawn from one counter shared by the threads and never reset, so a number is not
          // reused and a late push cannot be taken for a newer message.
          const long seq = message_seq_++;
          if (static_cast<std::size_t>(seq) >= kMaxMessages) break;
          const std::string form =
              "from_id=" + from + "&to_id=" + to + "&content=" + kMessagePrefix + std::to_string(seq) + "&type=visitor";
          const std::int64_t t0 = NowNs();
          // Stored before the request goes out, because the agent's push can arrive before the
          // HTTP answer does.
          sent_at_[static_cast<std::size_t>(seq)] = t0;
          Answer ans = http.PostForm("/2/message", form,
                                     {{"X-Forwarded-For", ForwardedAddress(seq)}, {"X-Visitor-Token", login.token}});
          const std::int64_t t1 = NowNs();
          const bool counted = t0 >= start;
          // Each thread appends to its own element, so no lock is needed. Refused requests are
          // included in this latency.
          if (counted) answers[static_cast<std::size_t>(s)].samples.push_back(t1 - t0);
          if (ans.status == 200 && ans.body.find("\"code\":200") != std::string::npos) {
            ok += counted;
            // Judged by the time of the answer, whereas ok goes by the time of sending. The CPU
            // samples cover start to deadline, so the work is divided by the messages acknowledged
            // in that span. One sent just before start and answered just after it counts here but
            // not in ok.
            acked_in_window += t1 >= start && t1 <= deadline;
            continue;
          }
          // Without this, a push of a message counted as refused would still enter the latencies.
          sent_at_[static_cast<std::size_t>(seq)] = 0;
          refused += counted;
          std::lock_guard lock(err_mu);
          if (first_error.empty()) first_error = Fmt("HTTP %d ", ans.status) + ans.error + ans.body;
        }
      });
    }
    const std::vector<long> db_pids = opt_.db_pid > 0 ? std::vector<long>{opt_.db_pid} : std::vector<long>{};
    // Both sleeps are computed from the fixed start and deadline, so the time spent sampling the
    // processes does not move the end of the window.
    std::this_thread::sleep_for(std::chrono::nanoseconds(start - NowNs()));
    const auto server0 = SampleProcesses(opt_.pids), db0 = SampleProcesses(db_pids);
    std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - NowNs()));
    const auto server1 = SampleProcesses(opt_.pids), db1 = SampleProcesses(db_pids);
    for (auto& t : threads) t.join();
    // Measured after the joins, because ok includes messages sent before the deadline and answered
    // after it; the rate must cover the time they took.
    const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
    auto delivered = [&] {
      std::lock_guard lock(push_mu_);
      return static_cast<long>(push_latency_.size());
    };
    // Pushes may trail the answers, so they get up to 10 seconds to catch up with the accepted
    // messages. What is still missing shows as the difference between accepted and pushed.
    WaitFor([&] { return delivered() >= ok; }, 10);
    Figures pushes, answer;
    {
      std::lock_guard lock(push_mu_);
      // Copied under the lock, since a late push may still be appended on an I/O thread.
      pushes.samples = push_latency_;
    }
    for (auto& a : answers) answer.samples.insert(answer.samples.end(), a.samples.begin(), a.samples.end());
    Say(Fmt("  message x%d: %ld accepted, %ld refused%s%s, %zu pushed to agents in %.1f s", senders, ok.load(),
            refused.load(), first_error.empty() ? "" : ": ", first_error.c_str(), pushes.samples.size(), elapsed));
    answer.Print("request to answer");
    pushes.Print("request to agent push");
    const std::string key = "message_c" + std::to_string(senders);
    PrintUsage(Fmt("server x%d", senders), key + "_server", Between(server0, server1), acked_in_window, "message");
    if (!db_pids.empty()) PrintUsage(Fmt("db x%d", senders), key + "_db", Between(db0, db1), acked_in_window, "message");
    Result(key + "_per_s", static_cast<double>(ok) / elapsed);
    Result(key + "_p50_ms", Ms(Percentile(pushes.samples, 0.5)));
    Result(key + "_p99_ms", Ms(Percentile(pushes.samples, 0.99)));
  }

  // GET /notice, one request at a time from `probers` threads, for `seconds`.
  Figures ProbeNotice(double seconds, int probers = 2) {
    std::vector<Figures> each(static_cast<std::size_t>(probers));
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    const std::string target = "/notice?kefu_id=" + UrlEncode(opt_.agents[0].name);
    std::vector<std::thread> threads;
    for (int p = 0; p < probers; ++p) {
      threads.emplace_back([&, p] {
        HttpClient http(opt_.host, opt_.port);
        while (NowNs() < deadline) {
          const std::int64_t t0 = NowNs();
          Answer ans = http.Get(target);
          if (ans.body.find("\"code\":200") == std::string::npos) Die("GET /notice failed: " + ans.error + ans.body);
          each[static_cast<std::size_t>(p)].samples.push_back(NowNs() - t0);
        }
      });
    }
    for (auto& t : threads) t.join();
    Figures all;
    for (auto& f : each) all.samples.insert(all.samples.end(), f.samples.begin(), f.samples.end());
    return all;
  }

  void Flood() {
    if (Connected(0, opt_.flood) < opt_.flood) ConnectVisitors(0, opt_.flood);
    Settle(10);
    // The baseline for comparison, taken with the same sockets open but idle. It lasts a third of
    // --seconds and at least 2 seconds: 10 gives about 3.3, while 3 gives 2.
    Figures quiet = ProbeNotice(std::max(2.0, opt_.seconds / 3));
    quiet.Print("GET /notice, quiet");

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    const long pongs0 = pongs_;
    // One string shared by the sockets, so that thousands of them do not each hold a copy.
    auto ping = std::make_shared<const std::string>(R"({"type":"ping","data":""})");
    for (int i = 0; i < opt_.flood; ++i)
      if (auto& v = visitors_[static_cast<std::size_t>(i)]) v->Flood(ping, stop, sent);
    // The flood gets a second to build up. The counters are read after it, so the rates cover the
    // time of the probe and not the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long sent1 = sent, pongs1 = pongs_;
    const std::int64_t t1 = NowNs();
    Figures busy = ProbeNotice(opt_.seconds);
    // Measured rather than taken from --seconds, because a probe request begun before the deadline
    // may finish after it.
    const double s = static_cast<double>(NowNs() - t1) / 1e9;
    const long sent2 = sent, pongs2 = pongs_;
    stop = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Say(Fmt("  flood of %d sockets: %.0f pings/s written, %.0f pongs/s received (%ld pongs before the probe)",
            opt_.flood, (sent2 - sent1) / s, (pongs2 - pongs1) / s, pongs1 - pongs0));
    busy.Print("GET /notice, during the flood");
    Result("notice_quiet_p99_ms", Ms(Percentile(quiet.samples, 0.99)));
    Result("notice_flood_p99_ms", Ms(Percentile(busy.samples, 0.99)));
    Result("flood_pongs_per_s", (pongs2 - pongs1) / s);
    Settle(10);
  }

  Options opt_;
  // Declared before work_ and the peers, which are built on it: members are destroyed in reverse
  // order, so the context outlives them.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_;
  // A null slot in visitors_ means that the visitor was not connected, failed to connect or was
  // closed by KeepVisitors.
  std::vector<std::shared_ptr<Peer>> agents_, visitors_;
  // Visitor i's id and credential, written once by the thread that connects it.
  struct VisitorLogin {
    std::string id, token;
  };
  std::vector<VisitorLogin> logins_;

  // These run on for the whole program and are never reset; phases that need a count of their own
  // take the difference of two readings.
  std::atomic<long> frames_{0}, user_online_{0}, user_offline_{0}, pongs_{0}, visitor_closes_{0}, visitors_ended_{0},
      agent_closes_{0}, agent_pings_{0};
  std::atomic<bool> finished_{false};
  // Set by an I/O thread in OnEnd and cleared by ConnectAgent, hence atomic.
  std::vector<std::atomic<bool>> agent_ended_;
  // broadcast: the current round's number and start, and each visitor's receipt
  std::atomic<long> round_{-1}, notices_{0};
  std::atomic<std::int64_t> round_start_{0};
  std::vector<std::atomic<std::int64_t>> notice_at_;
  // messages: send time by message number, cleared on receipt
  std::atomic<long> message_seq_{1};
  std::atomic<std::int64_t> measure_from_{0};
  // Nanoseconds from NowNs. A 0 means not sent, refused or already received.
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::mutex push_mu_;
  std::vector<std::int64_t> push_latency_;
};

Endpoint ParseUrlOrDie(const std::string& url) {
  auto e = ParseUrl(url);
  if (!e) Die("an address must be http://HOST:PORT: " + url);
  return *e;
}

Options Parse(int argc, char** argv) {
  Options o;
  // Options that take a plain integer, matched by args.Count; the rest are handled one by one
  // below.
  const std::pair<const char*, int*> counts[] = {
      {"--visitors", &o.visitors}, {"--broadcast", &o.broadcast}, {"--warmup", &o.warmup},
      {"--rounds", &o.rounds},     {"--flood", &o.flood},         {"--threads", &o.threads},
      {"--connectors", &o.connectors}};
  ArgWalk args(argc, argv, "ws_load");
  auto value = [&] { return args.Value(); };
  for (std::string a; args.Next(a);) {
    if (args.Count(a, counts)) {
      continue;
    } else if (a == "--url") {
      Endpoint e = ParseUrlOrDie(value());
      o.host = e.host;
      o.port = e.port;
    } else if (a == "--visitor-urls" || a == "--agent-urls") {
      auto& list = a == "--visitor-urls" ? o.visitor_at : o.agent_at;
      for (auto& u : Split(value(), ',')) list.push_back(ParseUrlOrDie(u));
    } else if (a == "--pid") {
      for (auto& p : Split(value(), ',')) o.pids.push_back(std::atol(p.c_str()));
      o.pid = o.pids.empty() ? 0 : o.pids.front();
    } else if (a == "--db-pid") {
      o.db_pid = std::atol(value().c_str());
    } else if (a == "--reference") {
      o.reference = true;
      // Arguments are applied in order, so a --phases after --reference replaces this set and one
      // before it is lost.
      o.phases = {"memory", "broadcast"};
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--senders") {
      o.senders.clear();
      // atoi yields 0 for text that is not a number, and the lower bound turns that into one
      // sender: "16,0" becomes 16 and 1.
      for (auto& s : Split(value(), ',')) o.senders.push_back(std::max(1, std::atoi(s.c_str())));
    } else if (a == "--phases") {
      auto list = Split(value(), ',');
      o.phases = {list.begin(), list.end()};
    } else if (a == "--after-messages") {
      o.after_messages = value();
    } else if (a == "--agent") {
      std::string v = value();
      // Splits at the first colon, so a password may contain colons but a name may not: "bot:a:b"
      // is the agent bot with the password "a:b".
      std::size_t colon = v.find(':');
      if (colon == std::string::npos) Die("--agent needs NAME:PASSWORD");
      o.agents.push_back({v.substr(0, colon), v.substr(colon + 1), {}});
    } else {
      Die("unknown argument " + a);
    }
  }
  // Filled in after the loop, so that --url may come before or after the other arguments.
  if (o.visitor_at.empty()) o.visitor_at.push_back({o.host, o.port});
  if (o.agent_at.empty()) o.agent_at.push_back({o.host, o.port});
  if (o.port == 0 || o.pid <= 0) Die("usage: ws_load --url http://127.0.0.1:PORT --pid PID [--reference] [options]");
  // Broadcast and Flood index visitor slots up to these counts, and notice_at_ has just
  // opt_.visitors elements, so neither may exceed the number of visitors.
  o.broadcast = std::min(o.broadcast, o.visitors);
  o.flood = std::min(o.flood, o.visitors);
  return o;
}

}  // namespace
}  // namespace wsload

int main(int argc, char** argv) {
  wsload::Options options = wsload::Parse(argc, argv);
  // Each visitor holds a socket open, and the extra 200 leave room for agents, HTTP clients and
  // the process's own files. Checked before any connection is made, and before options is moved
  // from.
  wsload::RequireOpenFiles("ws_load", options.visitors, options.visitors + 200);
  // The temporary lives to the end of this statement, so its destructor has joined the I/O threads
  // before main returns.
  wsload::Bench(std::move(options)).Run();
  return 0;
}
