#include "wsload/insert_reference.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>

#include "wsload/measure.h"

namespace wsload {

namespace {

// The statement the server runs for every stored chat message.
constexpr const char* kInsert =
    "INSERT INTO `message` (`created_at`,`updated_at`,`deleted_at`,`kefu_id`,`visitor_id`,`content`,`mes_type`,"
    "`status`) VALUES (?,?,NULL,?,?,?,?,'unread')";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

struct Worker {
  std::vector<std::int64_t> latencies;
  long failures = 0;
  std::string error;
};

void Run(const std::string& schema, int index, std::int64_t deadline, std::atomic<long>& seq, Worker& w) {
  MYSQL* db = mysql_init(nullptr);
  const std::string host = Env("TARVO_DB_HOST", "127.0.0.1"), user = Env("TARVO_DB_USER", "tarvo"),
                    password = Env("TARVO_DB_PASSWORD", "");
  const unsigned port = static_cast<unsigned>(std::atoi(Env("TARVO_DB_PORT", "3307").c_str()));
  if (!mysql_real_connect(db, host.c_str(), user.c_str(), password.c_str(), schema.c_str(), port, nullptr, 0)) {
    w.error = mysql_error(db);
    mysql_close(db);
    return;
  }
  mysql_set_character_set(db, "utf8mb4");
  MYSQL_STMT* stmt = mysql_stmt_init(db);
  if (mysql_stmt_prepare(stmt, kInsert, std::strlen(kInsert)) != 0) {
    w.error = mysql_stmt_error(stmt);
  } else {
    const std::string kefu = "admin", type = "visitor", visitor = "bench-ref-" + std::to_string(index);
    while (NowNs() < deadline) {
      std::string now = NowText(), content = "bench-m-" + std::to_string(seq++);
      const std::string* values[] = {&now, &now, &kefu, &visitor, &content, &type};
      MYSQL_BIND bind[6];
      unsigned long lengths[6];
      std::memset(bind, 0, sizeof bind);
      for (int i = 0; i < 6; ++i) {
        lengths[i] = values[i]->size();
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        bind[i].buffer = const_cast<char*>(values[i]->data());
        bind[i].buffer_length = lengths[i];
        bind[i].length = &lengths[i];
      }
      std::int64_t t0 = NowNs();
      if (mysql_stmt_bind_param(stmt, bind) != 0 || mysql_stmt_execute(stmt) != 0) {
        ++w.failures;
        if (w.error.empty()) w.error = mysql_stmt_error(stmt);
        continue;
      }
      w.latencies.push_back(NowNs() - t0);
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(db);
}

}  // namespace

int RunInsertReference(const std::string& schema, int concurrency, double seconds) {
  if (concurrency < 1 || seconds <= 0) return 1;
  mysql_library_init(0, nullptr, nullptr);
  std::vector<Worker> workers(static_cast<std::size_t>(concurrency));
  std::atomic<long> seq{0};
  const std::int64_t start = NowNs(), deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] { Run(schema, i, deadline, seq, workers[static_cast<std::size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
  mysql_library_end();

  std::vector<std::int64_t> all;
  long failures = 0;
  for (auto& w : workers) {
    if (!w.error.empty()) std::fprintf(stderr, "ws_reference insert: %s\n", w.error.c_str());
    failures += w.failures;
    all.insert(all.end(), w.latencies.begin(), w.latencies.end());
  }
  if (all.empty()) return 1;
  std::printf("insert x%d: %zu rows in %.1f s, %ld failed\n", concurrency, all.size(), elapsed, failures);
  std::printf("RESULT insert_c%d_per_s %.0f\n", concurrency, static_cast<double>(all.size()) / elapsed);
  std::printf("RESULT insert_c%d_p50_ms %.2f\n", concurrency, Ms(Percentile(all, 0.50)));
  std::printf("RESULT insert_c%d_p99_ms %.2f\n", concurrency, Ms(Percentile(all, 0.99)));
  return failures ? 1 : 0;
}

}  // namespace wsload
