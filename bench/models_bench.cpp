// Loads a large data set into an empty schema, applies the migrations that
// lie beside IMPORT_SQL (timing each, as an upgrade would run it), and times
// the hot queries of models, then prints the EXPLAIN plan of each statement
// they ran.
//
//   models_bench SCHEMA IMPORT_SQL [VISITORS] [MESSAGES]
//
// Server and account come from TARVO_DB_HOST/PORT/USER/PASSWORD;
// BENCH_VERSION_ONE=1 leaves the schema at version 1, for a comparison.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "models/db.h"
#include "models/messages.h"
#include "models/migrations.h"
#include "models/store.h"
#include "models/visitors.h"

namespace {

using Clock = std::chrono::steady_clock;

// Agent wraps row numbers at this value, so names run from kefu000 to kefu099; the queries draw
// from the same range.
constexpr int kAgents = 100;
// With 12 columns a full visitor batch binds 12,000 values, and a message batch of 2000 rows with
// 7 columns binds 14,000. MySQL allows at most 65,535 placeholders in a prepared statement, so
// keep the product below that when changing either.
constexpr int kVisitorBatch = 1000;
constexpr int kMessageBatch = 2000;

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Zero-padded to seven digits, so 42 becomes v0000042. The loader and the queries both build ids
// here, which is why random picks below the visitor count hit existing rows.
std::string VisitorId(long i) { return fmt::format("v{:07}", i); }
std::string Agent(long i) { return fmt::format("kefu{:03}", i % kAgents); }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "models_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const models::Result& r, const char* what) {
  if (!r.ok()) Die(fmt::format("{}: {}", what, r.error));
}

// Cuts the file at every semicolon without looking at quotes or comments, so the SQL must not hold
// one inside a literal or a comment. The last statement may go without its semicolon.
void Import(models::Db& db, const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  std::size_t from = 0;
  while (from < all.size()) {
    std::size_t to = all.find(';', from);
    if (to == std::string::npos) to = all.size();
    std::string piece = all.substr(from, to - from);
    from = to + 1;
    // The text after the last semicolon is usually just a newline, and the server rejects an empty
    // statement.
    if (piece.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    Check(db.RunText(piece), "import");
  }
}

// Runs `rows` rows through multi-row INSERTs of `batch` rows on `threads` threads.
template <class AddRow>
void BulkInsert(models::Db& db, const std::string& head, const std::string& one_row, long rows, int batch,
                int threads, AddRow add_row) {
  // Each fetch_add hands one thread a range of its own. With 2500 rows in batches of 1000 the
  // starts are 0, 1000 and 2000, the last range is cut to 500 rows, and any start from 3000 on
  // ends its thread.
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        long start = next.fetch_add(batch);
        if (start >= rows) return;
        long end = std::min(rows, start + batch);
        std::string sql = head;
        models::Args args;
        for (long i = start; i < end; ++i) {
          sql += i == start ? one_row : "," + one_row;
          // Must append as many values as one_row has placeholders, in column order. It runs on
          // several threads at once, so it may only read what it shares with them.
          add_row(i, args);
        }
        Check(db.Run(sql, args), "bulk insert");
      }
    });
  }
  // The workers hold references to this function's locals and parameters, so it cannot return
  // before they end.
  for (auto& w : workers) w.join();
}

void Load(models::Db& db, long visitors, long messages) {
  auto start = Clock::now();
  BulkInsert(db,
             "INSERT INTO visitor (created_at,updated_at,name,avator,source_ip,to_id,visitor_id,status,refer,city,"
             "client_ip,extra) VALUES ",
             "(?,?,?,?,?,?,?,?,?,?,?,?)", visitors, kVisitorBatch, 4, [](long i, models::Args& a) {
               // Days stop at 28 so that the date exists in every month; row 100 gets 2025-05-17
               // 04:40:00.
               std::string at = fmt::format("2025-{:02}-{:02} {:02}:{:02}:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
               // Every tenth visitor gets status 1. As 10 divides the number of agents, those
               // visitors all belong to agents whose number ends in 0.
               a.insert(a.end(), {at, at, "visitor", "/static/images/1.jpg", "10.0.0.1", Agent(i), VisitorId(i),
                                  static_cast<int>(i % 10 == 0), "https://example.com/", "上海", "10.0.0.1", ""});
             });
  std::printf("loaded %ld visitors in %.1f s\n", visitors, Seconds(start));

  start = Clock::now();
  std::mt19937_64 rng(42);
  // Owners are drawn before the threads start, so the generator needs no lock, and the fixed seed
  // gives the same owners for the same counts whichever thread inserts a row.
  std::vector<long> owner(static_cast<std::size_t>(messages));
  for (auto& o : owner) o = static_cast<long>(rng() % static_cast<std::uint64_t>(visitors));
  BulkInsert(db,
             "INSERT INTO message (created_at,updated_at,kefu_id,visitor_id,content,mes_type,status) VALUES ",
             "(?,?,?,?,?,?,?)", messages, kMessageBatch, 4, [&](long i, models::Args& a) {
               long v = owner[static_cast<std::size_t>(i)];
               std::string at = fmt::format("2025-06-{:02} 12:00:00", 1 + i % 28);
               // The agent is derived from the visitor, not from the message, so it matches the
               // visitor's own to_id. Odd messages come from the agent, and every seventh one is
               // unread.
               a.insert(a.end(), {at, at, Agent(v), VisitorId(v), fmt::format("message {} 你好 😀", i),
                                  i % 2 ? "kefu" : "visitor", i % 7 ? "read" : "unread"});
             });
  std::printf("loaded %ld messages in %.1f s\n", messages, Seconds(start));
  // Refreshes the index statistics, so that the optimizer plans for the loaded rows and not for
  // the tables as they were when empty.
  Check(db.RunText("ANALYZE TABLE visitor, message"), "analyze");
}

// Print sorts the samples in place and needs at least one.
struct Timing {
  std::vector<double> ms;
  void Print(const char* name) {
    std::sort(ms.begin(), ms.end());
    // Takes the sample at rank q without interpolating: for 200 runs the median is index 100 of
    // the sorted list. The min keeps q = 1 inside it.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-44s runs %4zu  median %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", name, ms.size(), at(0.5), at(0.95),
                ms.back());
  }
};

template <class F>
void Time(const char* name, int runs, F&& f) {
  Timing t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f(i);
    // The clock is read before push_back runs, so growth of the vector stays out of the sample.
    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  t.Print(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: models_bench SCHEMA IMPORT_SQL [VISITORS] [MESSAGES]");
  const long visitors = argc > 3 ? std::atol(argv[3]) : 100000;
  const long messages = argc > 4 ? std::atol(argv[4]) : 1000000;
  // atol gives 0 for text that is not a number, which ends here too. Later code takes random
  // numbers modulo the visitor count, so it must not be zero.
  if (visitors < 50 || messages < 1) Die("need at least 50 visitors and one message");

  models::DbOptions options;
  options.host = Env("TARVO_DB_HOST", "127.0.0.1");
  options.port = Env("TARVO_DB_PORT", "3307");
  options.user = Env("TARVO_DB_USER", "tarvo");
  options.password = Env("TARVO_DB_PASSWORD", "");
  options.database = argv[1];
  options.io_timeout_seconds = 600;
  options.log_statements = false;

  // The statements that the timed queries run, captured for EXPLAIN.
  std::vector<std::string> captured;
  // Off while warming up and timing, so that the sink keeps the statements of a single run per
  // query.
  std::atomic<bool> capture{false};
  models::DbOptions query_options = options;
  query_options.log_statements = true;
  query_options.log_sink = [&](const models::StatementLogEntry& e) {
    if (capture) captured.push_back(e.statement);
  };

  std::string error;
  auto loader = models::Db::Open(options, &error);
  if (!loader) Die(error);
  Import(*loader, argv[2]);
  // Loading comes before the migrations so that their timings are taken on full tables.
  Load(*loader, visitors, messages);
  // Only the variable's presence counts: a value of 0 skips the migrations as well.
  if (!std::getenv("BENCH_VERSION_ONE")) {
    const common::Mysql conf{options.host, options.port, options.database, options.user, options.password};
    const std::string dir = (std::filesystem::path(argv[2]).parent_path() / models::kMigrationsDir).string();
    const models::MigrateOutcome m =
        models::MigrateSchema(conf, dir, {}, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    if (!m.ok) Die(m.error);
    // Migrations can change tables and indexes, so the statistics are taken again before any query
    // is timed.
    Check(loader->RunText("ANALYZE TABLE visitor, message"), "analyze");
  }

  // A second handle with the logging options; the loader stays without the sink, so its EXPLAIN
  // statements are not captured.
  auto db = models::Db::Open(query_options, &error);
  if (!db) Die(error);
  models::Store store(db);

  std::mt19937_64 rng(7);
  auto any_visitor = [&] { return VisitorId(static_cast<long>(rng() % static_cast<std::uint64_t>(visitors))); };
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(any_visitor());

  struct Query {
    const char* name;
    std::function<void()> run;
  };
  // Apart from the fixed list of fifty, each call draws a new visitor or agent, so the timed runs
  // spread over many rows instead of repeating one lookup.
  const Query queries[] = {
      {"FindMessageByVisitorId", [&] { models::FindMessageByVisitorId(store, any_visitor()); }},
      {"FindLatestMessageByVisitorId (6)", [&] { models::FindLatestMessageByVisitorId(store, any_visitor(), 6); }},
      {"FindLastMessage (50 visitors)", [&] { models::FindLastMessage(store, fifty); }},
      {"CountVisitorsByKefuId",
       [&] { models::CountVisitorsByKefuId(store, Agent(static_cast<long>(rng() % kAgents))); }},
      {"FindVisitorsByKefuId (page 1 of 8)",
       [&] { models::FindVisitorsByKefuId(store, 1, 8, Agent(static_cast<long>(rng() % kAgents))); }},
      {"FindVisitorByVistorId", [&] { models::FindVisitorByVistorId(store, any_visitor()); }},
      {"CountVisitorsEveryDay",
       [&] { models::CountVisitorsEveryDay(store, Agent(static_cast<long>(rng() % kAgents))); }},
      {"CountUnreadFromVisitors",
       [&] { models::CountUnreadFromVisitors(store, Agent(static_cast<long>(rng() % kAgents))); }},
  };

  std::printf("\n");
  std::vector<std::pair<std::string, std::vector<std::string>>> plans;
  for (const Query& q : queries) {
    q.run();  // warm the buffer pool
    Time(q.name, 200, [&](int) { q.run(); });
    captured.clear();
    capture = true;
    q.run();
    capture = false;
    // Stores a copy, as the next query clears the list. One query may have logged several
    // statements.
    plans.emplace_back(q.name, captured);
  }

  for (const auto& [name, statements] : plans) {
    for (const std::string& sql : statements) {
      std::printf("\n%s\n  %s\n", name.c_str(), sql.c_str());
      // RunText gets no arguments, so the logged text has to carry its values in place of
      // placeholders.
      models::Result r = loader->RunText("EXPLAIN " + sql);
      Check(r, "explain");
      for (const models::Row& row : r.rows) {
        std::printf("  table=%s type=%s key=%s rows=%s extra=%s\n", row.Text("table").c_str(), row.Text("type").c_str(),
                    row.Text("key").c_str(), row.Text("rows").c_str(), row.Text("Extra").c_str());
      }
    }
  }
  return 0;
}
