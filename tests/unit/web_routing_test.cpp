/*
 * Drives the web engine in process: the routing tests register steps and routes on a fresh engine,
 * pass it built requests and look at the answer, the order of the steps and the captured output.
 * No test here calls Listen or Start, so no port is opened. Steps registered with Use wrap the
 * routes added after them, and hooks added with OnAnswered run once the answer is final. The form
 * tests go through a handler as well, while the last test feeds cut and damaged bodies straight to
 * the multipart parser.
 */
#include <gtest/gtest.h>

#include "support/captured_output.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/answer_later.h"
#include "support/web_request.h"
#include "web/engine.h"
#include "web/multipart.h"

namespace {

using testsupport::Send;

// GoogleTest builds a new fixture for each test, so routes, steps and the trace do not carry over
// from one test to the next.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() : engine(web::EngineOptions{.io_threads = 1, .worker_threads = 1}) {}

  web::Engine engine;
  // Names of the steps in the order they ran, filled by lambdas that capture the fixture.
  std::vector<std::string> trace;
};

TEST_F(RoutingTest, StepsRunInOrderAndAbortStopsTheChain) {
  // What follows Next() runs when the rest of the chain has returned, so this step brackets the
  // guard and the handler.
  engine.Use([this](web::Context& c) {
    trace.push_back("global-before");
    c.Next();
    trace.push_back("global-after");
  });
  // The guard does not call Next(): a step that simply returns lets the chain go on, and it takes
  // Abort() to stop it.
  auto guard = [this](web::Context& c) {
    trace.push_back("guard");
    if (c.Query("deny") == "1") {
      c.JSON(200, nlohmann::json{{"code", 400}, {"msg", "no"}});
      // Abort() keeps the handler from running but not the rest of steps already entered, so
      // "global-after" is still expected in the second trace.
      c.Abort();
    }
  };
  engine.GET("/thing", guard, [this](web::Context& c) {
    trace.push_back("handler");
    c.String(200, "ok");
  });

  auto a = Send(engine, "GET", "/thing");
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"global-before", "guard", "handler", "global-after"}));

  // Without this the second trace would begin with the four entries of the first request.
  trace.clear();
  a = Send(engine, "GET", "/thing?deny=1");
  EXPECT_EQ(a.body, R"({"code":400,"msg":"no"})");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(trace, (std::vector<std::string>{"global-before", "guard", "global-after"}));
}

// The order of registration matters here: a route takes the global steps registered before it, so
// /early gets no X-Step and /late does. An unknown path runs the step too, although no route leads
// there.
TEST_F(RoutingTest, UnknownPathsAnswer404AfterTheGlobalStepsOnly) {
  engine.GET("/early", [](web::Context& c) { c.String(200, "early"); });
  engine.Use([](web::Context& c) { c.SetHeader("X-Step", "yes"); });
  engine.GET("/late", [](web::Context& c) { c.String(200, "late"); });

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* step_header;
  };
  const Case cases[] = {
      {"GET", "/nowhere", 404, "yes"},
      {"POST", "/late", 404, "yes"},   // path exists only under another method
      {"OPTIONS", "/late", 404, "yes"},
      {"GET", "/late", 200, "yes"},
      {"GET", "/early", 200, ""},      // registered before the step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = Send(engine, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    // A header that was not set reads as an empty string, which is what the /early case expects.
    EXPECT_EQ(a.headers.Get("X-Step"), c.step_header);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found");
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// A path that misses a route only by its final slash is redirected, in both directions. GET gets
// 301; POST gets 307, which obliges the client to repeat the method and the body, where after a
// 301 many clients switch to GET.
TEST_F(RoutingTest, TrailingSlashRedirects) {
  engine.GET("/login", [](web::Context& c) { c.String(200, "login"); });
  engine.POST("/check", [](web::Context& c) { c.String(200, "check"); });
  engine.GET("/dir/", [](web::Context& c) { c.String(200, "dir"); });

  // The query must survive the redirect: /login/?a=1 leads to /login?a=1.
  auto a = Send(engine, "GET", "/login/?a=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.Get("Location"), "/login?a=1");
  a = Send(engine, "POST", "/check/");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.headers.Get("Location"), "/check");
  a = Send(engine, "GET", "/dir");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.Get("Location"), "/dir/");
  // No DELETE route exists for /login, so there is nothing to redirect to and the answer is a
  // plain 404.
  EXPECT_EQ(Send(engine, "DELETE", "/login/").status, 404);
}

TEST_F(RoutingTest, GroupsAddTheirStepsToTheirRoutesOnly) {
  // The prefix is put before the path of each route in the group, so "/message" is reached as
  // /kefu/message, and the listed step runs for that route only.
  auto kefu = engine.Group("/kefu", {[](web::Context& c) { c.SetHeader("X-Group", "kefu"); }});
  kefu.POST("/message", [](web::Context& c) { c.String(200, "sent"); });
  auto open = engine.Group("/2");
  open.GET("/messages", [](web::Context& c) { c.String(200, "list"); });

  auto a = Send(engine, "POST", "/kefu/message");
  EXPECT_EQ(a.body, "sent");
  EXPECT_EQ(a.headers.Get("X-Group"), "kefu");
  a = Send(engine, "GET", "/2/messages");
  EXPECT_EQ(a.body, "list");
  EXPECT_EQ(a.headers.Get("X-Group"), "");
  EXPECT_EQ(Send(engine, "DELETE", "/kefu/message").status, 404);
}

// The text written before the throw is discarded, but headers set by earlier steps stay on the
// 500. The exception's message must reach standard error.
TEST_F(RoutingTest, AnExceptionAnswers500WithAnEmptyBody) {
  engine.Use([](web::Context& c) { c.SetHeader("X-Step", "yes"); });
  engine.GET("/boom", [](web::Context& c) {
    c.String(200, "partial");
    throw std::runtime_error("kaput");
  });
  engine.GET("/fine", [](web::Context& c) { c.String(200, "fine"); });

  testsupport::CaptureStderr();
  auto a = Send(engine, "GET", "/boom");
  std::string err = testsupport::CapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.Get("X-Step"), "yes");
  EXPECT_NE(err.find("kaput"), std::string::npos);
  // The engine goes on serving after a handler has thrown.
  EXPECT_EQ(Send(engine, "GET", "/fine").body, "fine");
}

// Whether the chain answers or a deferred answer comes later, a request ends
// the same way: the hooks see the request's context (with the values its
// steps set) and the final answer, the latest added first; the engine's
// request line carries its status and whole time; then the sink gets it, once.
TEST_F(RoutingTest, ARequestEndsWhenItsAnswerIsFinal) {
  using namespace std::chrono_literals;
  // Also the least time the request line may show for a deferred answer, checked at the end of the
  // loop.
  constexpr auto kDelay = 200ms;
  // Guards `ends`, which is written by the test's own thread or by the one that gives the late
  // answer.
  std::mutex mu;
  std::vector<std::string> ends;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    ends.push_back(std::move(what));
  };
  // The outer hook is added before Next() and the inner one after it, so with the latest first the
  // inner one reports first. On /early the answer is given before the inner hook is even added,
  // yet that hook is expected to run: the hooks wait for the end of the chain.
  engine.Use([&](web::Context& c) {
    c.SetHeader("X-Step", "yes");
    c.OnAnswered([&](const web::Context& ctx, const web::Response& r) {
      note("outer " + std::to_string(r.status) + " " + ctx.Path() + " " + ctx.GetString("seen"));
    });
    // Set after the outer hook was added and still seen by it, because the hook reads the context
    // when it runs.
    c.Set("seen", std::string("kept"));
    c.Next();
    c.OnAnswered([&](const web::Context&, const web::Response& r) { note("inner " + std::to_string(r.status)); });
  });
  // Takes the final answer in place of a connection and notes it in `ends`, so a second delivery
  // would show up as an extra entry.
  struct Sink : web::AnswerSink {
    explicit Sink(std::function<void(std::string)> note) : note(std::move(note)) {}
    void Answer(web::Response&& r) override {
      note("sink " + std::to_string(r.status) + " " + r.body + " " + r.headers.Get("X-Step"));
    }
    std::function<void(std::string)> note;
  };
  // One variable serves all cases, so it must be joined before the next one: assigning to a
  // std::thread that is still joinable ends the program.
  std::thread later;
  engine.GET("/now", [](web::Context& c) { c.String(201, "now"); });
  engine.GET("/later", [&](web::Context& c) { later = testsupport::AnswerLater(c.Defer(), kDelay, 202, "later"); });
  // With status 0 the handle is let go without an answer, which must end the request with 500 and
  // an empty body.
  engine.GET("/dropped", [&](web::Context& c) { later = testsupport::AnswerLater(c.Defer(), kDelay, 0); });
  // Answered inside the handler, before the chain ends.
  engine.GET("/early", [](web::Context& c) { c.Defer()->Data(203, "text/plain", "early"); });

  struct Case {
    const char* path;
    int status;
    const char* body;
    // True when the answer comes from the other thread after Dispatch has returned.
    bool deferred;
  };
  for (const Case& c : {Case{"/now", 201, "now", false}, Case{"/later", 202, "later", true},
                        Case{"/dropped", 500, "", true}, Case{"/early", 203, "early", false}}) {
    SCOPED_TRACE(c.path);
    ends.clear();
    // The request line goes to standard output, so the capture has to start before the dispatch.
    testsupport::CaptureStdout();
    {
      // This context ends with the block, before a deferred answer is given, yet the hooks are
      // expected to read the path and the stored value after that.
      web::Context ctx(engine, testsupport::MakeRequest("GET", c.path), nullptr);
      engine.Dispatch(ctx, std::make_shared<Sink>(note));
      // The late thread may already be running; its delay is what keeps `ends` empty at this
      // point.
      std::lock_guard lock(mu);
      EXPECT_EQ(ends.empty(), c.deferred) << "a deferred answer ends nothing before it is given";
    }
    // Once the thread is joined the late answer has been given, so `ends` and the output can be
    // read without the lock.
    if (later.joinable()) later.join();
    const std::string out = testsupport::CapturedStdout();
    const std::string s = std::to_string(c.status);
    // For /now this is "inner 201", "outer 201 /now kept", "sink 201 now yes".
    EXPECT_EQ(ends, (std::vector<std::string>{"inner " + s, "outer " + s + " " + c.path + " kept",
                                              "sink " + s + " " + c.body + " yes"}));
    std::smatch m;
    // The first group is the number and the second its unit. The pattern ends with the line break
    // and the end of the output, so nothing may be printed after the request line.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\| " + s + " \\| +([\\d.]+)(ns|µs|ms|s) \\| +127.0.0.1 \\| GET +\"" +
                                                     c.path + "\"\n$")))
        << out;
    if (c.deferred) {
      // Brings the time to milliseconds whatever its unit: "0.2" with "s" gives 200, "201.5" with
      // "ms" stays 201.5.
      const double ms = std::stod(m[1]) * (m[2] == "s" ? 1000 : m[2] == "ms" ? 1 : m[2] == "µs" ? 0.001 : 1e-6);
      EXPECT_GE(ms, 200) << out;
    }
  }
}

// A hook that throws costs its own work only: the other hooks run and the
// answer goes out, also when a dropped handle ends the request in its destructor.
TEST_F(RoutingTest, AFailingHookStopsNothingElse) {
  // The throwing hook is added last and so runs first. If its exception stopped the others, the
  // recording hook would never run and `seen` would stay empty.
  std::vector<int> seen;
  engine.Use([&](web::Context& c) {
    c.OnAnswered([&](const web::Context&, const web::Response& r) { seen.push_back(r.status); });
    c.OnAnswered([](const web::Context&, const web::Response&) { throw std::runtime_error("hook kaput"); });
  });
  engine.GET("/now", [](web::Context& c) { c.String(200, "now"); });
  // The returned handle is a temporary that dies at the end of this statement, so the request ends
  // with 500 from inside a destructor, where an escaping exception would end the program.
  engine.GET("/dropped", [](web::Context& c) { c.Defer(); });
  for (const char* path : {"/now", "/dropped"}) {
    SCOPED_TRACE(path);
    seen.clear();
    testsupport::CaptureStderr();
    auto a = Send(engine, "GET", path);
    const std::string err = testsupport::CapturedStderr();
    EXPECT_EQ(seen, std::vector<int>{std::string(path) == "/now" ? 200 : 500});
    EXPECT_NE(err.find("hook kaput"), std::string::npos) << err;
  }
}

// One request covers the reading rules: the first of two equal query names wins, %20 and a form's
// + both become a space, a missing field reads as empty, and header names match in any case.
TEST_F(RoutingTest, RequestAccessors) {
  std::string seen;
  engine.POST("/form", [&](web::Context& c) {
    c.Set("who", std::string("agent"));
    seen = c.Query("q") + "|" + c.PostForm("name") + "|" + c.PostForm("missing") + "|" + c.Cookie("tarvo") + "|" +
           c.Header("x-custom") + "|" + c.GetString("who") + "|" + c.Path();
    c.String(200, "");
  });
  Send(engine, "POST", "/form?q=a%20b&q=second",
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "a=1; tarvo=xyz"}, {"X-Custom", "v"}},
      "name=%E4%B8%AD+x&other=1");
  EXPECT_EQ(seen, "a b|中 x||xyz|v|agent|/form");
}

// The file name has escaped quotes that must be unescaped. The file's content has a line starting
// with two dashes that is not the boundary, so it must stay part of the file.
TEST_F(RoutingTest, MultipartFieldsAndFiles) {
  std::string name, file_body, file_name;
  engine.POST("/upload", [&](web::Context& c) {
    name = c.PostForm("title");
    // Null when the form has no such file.
    if (const web::UploadedFile* f = c.FormFile("imgfile")) {
      file_body = f->ReadAll();
      file_name = f->filename;
    }
    c.String(200, "");
  });
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"imgfile\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--not-the-boundary\r\n--XyZ--\r\n";
  Send(engine, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  EXPECT_EQ(name, "hello");
  EXPECT_EQ(file_name, "a \"b\".png");
  EXPECT_EQ(file_body, "\x89PNG\r\n--not-the-boundary");
}

// A form over a limit is refused as a whole with 413: the handler never goes
// on with some of its fields silently missing.
TEST_F(RoutingTest, FormsOverALimitAre413) {
  // Assigned only after both lookups have returned, so an empty value on a 413 shows that the
  // handler did not get past them.
  std::string seen;
  engine.POST("/form", [&](web::Context& c) {
    seen = std::to_string(c.PostForm("a").size()) + "|" + (c.FormFile("f") ? "file" : "nofile");
    c.String(200, "");
  });
  // Besides the value of "a": the names "a", "b", "f", the file name "f.bin"
  // and the value "xy" count, 10 bytes.
  const std::string big(web::kFormValueLimit - 10, 'v');
  // The 1000 bytes of the file do not count towards the limit on values. What counts besides "a"
  // is three one-letter names, five bytes of file name and two of "xy": 3 + 5 + 2 = 10.
  auto multipart = [](const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + value +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nxy\r\n"
           "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" +
           std::string(1000, 'f') + "\r\n--B--\r\n";
  };
  // Parts with empty names and values, so that the number of parts alone can go over a limit.
  auto parts = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n";
    return body + "--B--\r\n";
  };
  // Gives n fields without values: for n = 3 the body is "a&a&a".
  auto fields = [](std::size_t n) {
    std::string body = "a";
    for (std::size_t i = 1; i < n; ++i) body += "&a";
    return body;
  };
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string multipart_type = "multipart/form-data; boundary=B";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
    std::string seen;
  };
  // Each limit is tried exactly at its edge and one past it. "a=" takes two bytes, so a value of
  // the limit less 2 just fits. The "&&" at the end adds only empty pieces, which do not count as
  // fields.
  const Case cases[] = {
      {"multipart, values and names just fit", multipart_type, multipart(big), 200, std::to_string(big.size()) + "|file"},
      {"multipart, one byte too many", multipart_type, multipart(big + "v"), 413, ""},
      {"multipart, as many parts as allowed", multipart_type, parts(web::kFormFieldLimit), 200, "0|nofile"},
      {"multipart, one part too many", multipart_type, parts(web::kFormFieldLimit + 1), 413, ""},
      {"url-encoded, just fits", urlencoded, "a=" + std::string(web::kUrlEncodedLimit - 2, 'v'), 200,
       std::to_string(web::kUrlEncodedLimit - 2) + "|nofile"},
      {"url-encoded, one byte too many", urlencoded, "a=" + std::string(web::kUrlEncodedLimit - 1, 'v'), 413, ""},
      {"url-encoded, as many fields as allowed", urlencoded, fields(web::kFormFieldLimit) + "&&", 200, "0|nofile"},
      {"url-encoded, one field too many", urlencoded, fields(web::kFormFieldLimit + 1), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value left by the case before would hide that the handler had stopped.
    seen.clear();
    auto answer = Send(engine, "POST", "/form", {{"Content-Type", c.type}}, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(seen, c.seen);
    if (c.status == 413) {
      EXPECT_EQ(answer.body, "413 Request Entity Too Large");
    }
  }
}

// Every cut of a well-formed body, and a few damaged ones, either fails to
// parse or yields parts that lie inside the body.
TEST(MultipartTest, MalformedBodiesNeverReachOutside) {
  using namespace std::string_literals;
  // Packs the awkward forms into one body: a preamble, spaces after a boundary, file content that
  // looks like the start of a boundary, a part without headers, and an epilogue. The s suffix is
  // needed because the content holds a NUL, at which a plain literal would be cut.
  const std::string whole =
      "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n"
      "--b1  \r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\nContent-Type: a/b\r\n\r\n"
      "\x00\x01--b\r\n--b1\r\n\r\nheaderless\r\n--b1--\r\nepilogue"s;
  std::vector<std::string> bodies;
  // Runs up to and including the full length, so the uncut body is among the cases.
  for (std::size_t n = 0; n <= whole.size(); ++n) bodies.push_back(whole.substr(0, n));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    std::string damaged = whole;
    // Each byte in turn becomes a carriage return, and a carriage return becomes an x, so every
    // line end and boundary gets broken once.
    damaged[i] = damaged[i] == '\r' ? 'x' : '\r';
    bodies.push_back(damaged);
  }
  bodies.push_back("--b1");
  bodies.push_back("--b1\r\n");
  // A quoted name that is never closed, then one whose backslash stands right before the line end.
  bodies.push_back("--b1\r\nContent-Disposition: form-data; name=\"\r\n\r\n\r\n--b1--");
  bodies.push_back("--b1\r\nContent-Disposition: form-data; name=\"a\\\r\n\r\nv\r\n--b1--");
  bool whole_parsed = false;
  for (const std::string& bytes : bodies) {
    auto store = web::BodyStore::FromString(bytes);
    auto form = web::ParseMultipart(store, "b1");
    // Refusing a damaged body is a fine outcome; only accepted ones are checked further.
    if (!form) continue;
    for (const web::UploadedFile& f : form->files) {
      // A file is kept as an offset and a size into the stored body, so the two together must not
      // pass its end.
      EXPECT_LE(f.offset + f.size, bytes.size()) << bytes;
      EXPECT_EQ(f.ReadAll().size(), f.size);
    }
    if (bytes == whole) {
      whole_parsed = true;
      EXPECT_EQ(form->fields.find("t")->second, "text");
      ASSERT_EQ(form->files.size(), 1u);
      // The length is given because the content starts with a NUL; it is five bytes: 00, 01 and
      // "--b".
      EXPECT_EQ(form->files[0].ReadAll(), std::string("\x00\x01--b", 5));
    }
  }
  // Without this the test would also pass if the parser refused every body.
  EXPECT_TRUE(whole_parsed);
}

}  // namespace
