/*
 * Measures how fast an HTTP server answers message forms when each sender waits for its answer
 * before sending again. The lambda is one sender's whole life: it opens a client, posts until the
 * deadline and records into the figures it was given.
 */
#include "wsload/post_load.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "wsload/http_client.h"
#include "wsload/measure.h"

namespace wsload {

int RunPostLoad(unsigned short port, int concurrency, double seconds, const std::vector<Watched>& watched) {
  // Shared by all senders, so no two messages of a run have the same content.
  std::atomic<long> seq{0};
  return RunClosedLoop("ws_reference post", "http_insert", "answered", concurrency, seconds,
                       [&](int index, std::int64_t deadline, LoopFigures& f) {
                         HttpClient client("127.0.0.1", port);
                         const std::string from =
                             "from_id=" + UrlEncode("bench-http-" + std::to_string(index)) + "&to_id=admin&type=visitor";
                         while (NowNs() < deadline) {
                           const std::string form = from + "&content=" + UrlEncode("bench-m-" + std::to_string(seq++));
                           // Taken after the form is built, so encoding is not part of the
                           // latency.
                           std::int64_t t0 = NowNs();
                           Answer answer = client.PostForm("/2/message", form);
                           if (answer.status != 200) {
                             ++f.failures;
                             // Only the first failure's text is kept: the client's own error, or
                             // else the body of the refusal.
                             if (f.error.empty()) f.error = answer.error.empty() ? answer.body : answer.error;
                             if (answer.status == 0) return;  // the connection is gone
                             continue;
                           }
                           f.Answered(t0);
                         }
                       },
                       watched);
}

}  // namespace wsload
