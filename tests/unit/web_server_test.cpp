// The engine over real sockets: keep-alive, large bodies, limits, static
// files and WebSocket connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/answer_later.h"
#include "web/asset_version.h"
#include "web/asio.h"
#include "web/engine.h"
#include "web/wsconn.h"

namespace {

namespace fs = std::filesystem;
using web::beast::http::field;
namespace http = web::http;
namespace net = web::net;
using web::tcp;

// The temporary stream is closed at the end of its statement, so the bytes are in the file when
// the function returns. Binary mode keeps them as they are.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One kept-alive client connection.
struct Stream {
  // Declared before the stream, which runs on it, and so destroyed after it.
  net::io_context ioc;
  web::beast::tcp_stream stream{ioc};
  // Kept between calls, since a read can take in bytes beyond the end of one answer.
  web::beast::flat_buffer buffer;

  // This form of connect throws on failure, which ends the test at once.
  explicit Stream(unsigned short port) { stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }

  // Sends one request and waits for its answer on the same connection. The read and the write
  // throw on an error, so a connection the server has closed fails the test that uses it again.
  http::response<http::string_body> Do(http::request<http::string_body> req) {
    req.version(11);
    req.set(field::host, "127.0.0.1");
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }
};

// One engine, one port and one directory tree serve all tests of this suite, which is why the
// members are static and the handlers can use them without a capture. Flags such as closed_ are
// not reset between tests, so each belongs to a single test.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs that go on at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("tarvo-web-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "static" / "upload");
    WriteFile(*dir_ / "static" / "app.css", "body{}");
    // 100003 bytes in all, so the last three can be asked for by a range starting at 100000.
    WriteFile(*dir_ / "static" / "big.txt", std::string(100000, 'x') + "END");
    WriteFile(*dir_ / "static" / "upload" / "note.html", "<script>alert(1)</script>");
    WriteFile(*dir_ / "static" / "upload" / "pic.png", "\x89PNG");
    WriteFile(*dir_ / "secret.txt", "top secret");
    // A link inside the mounted directory that points out of it; asking for it must give 404.
    fs::create_symlink(*dir_ / "secret.txt", *dir_ / "static" / "link.txt");
    // A tree whose upload directory is a link to a place of its own.
    fs::create_directories(*dir_ / "linked");
    fs::create_directories(*dir_ / "uploads-elsewhere");
    WriteFile(*dir_ / "uploads-elsewhere" / "note.html", "<p>uploaded</p>");
    fs::create_symlink(*dir_ / "uploads-elsewhere", *dir_ / "linked" / "upload");
    // A link inside the upload directory that leads out again, which must not be followed even
    // though the directory's own link is.
    fs::create_symlink(*dir_ / "secret.txt", *dir_ / "uploads-elsewhere" / "secret.txt");
    // A link beside "upload" that reaches the whole tree; being any other name, it must not be
    // followed.
    fs::create_symlink(*dir_, *dir_ / "linked" / "other");
    // Precompressed copies: fresh ones of app.js, a gzip one only of one.js,
    // and one left from an older stale.css.
    WriteFile(*dir_ / "static" / "app.js", "let plain = 1;");
    WriteFile(*dir_ / "static" / "app.js.br", "BROTLI BYTES");
    WriteFile(*dir_ / "static" / "app.js.gz", "GZIP BYTES");
    WriteFile(*dir_ / "static" / "one.js", "let one = 1;");
    WriteFile(*dir_ / "static" / "one.js.gz", "GZIP OF ONE");
    WriteFile(*dir_ / "static" / "stale.css.gz", "GZIP OF AN OLDER FILE");
    WriteFile(*dir_ / "static" / "stale.css", "p{}");
    // The copy was written just before its file and could carry the same time, so it is set back
    // ten seconds to be clearly older.
    auto now = fs::last_write_time(*dir_ / "static" / "stale.css");
    fs::last_write_time(*dir_ / "static" / "stale.css.gz", now - std::chrono::seconds(10));
    WriteFile(*dir_ / "static" / "upload" / "report.txt", "uploaded text");
    // A copy that is newer than its file or as new, and yet never sent, because it lies in the
    // upload directory.
    WriteFile(*dir_ / "static" / "upload" / "report.txt.gz", "GZIP OF AN UPLOAD");
    // Shared by the /kept mount and the token test, which reads Known() after Current() has been
    // called once here.
    version_ = new std::shared_ptr<web::AssetVersion>(
        std::make_shared<web::AssetVersion>((*dir_ / "static").string(), std::vector<std::string>{"upload"}));
    (*version_)->Current();

    // The limits are small so that the tests can cross them cheaply: a 10000-byte header passes
    // 8192, a 2 MiB body passes 64 KiB, and a 4096-byte body passes the 1024 bytes kept in memory.
    engine_ = new web::Engine(web::EngineOptions{.io_threads = 2, .worker_threads = 4, .header_limit = 8192,
                                                 .body_limit = 64 * 1024, .memory_body_limit = 1024});
    // This route alone takes more than the general 64 KiB, which the multipart upload of 300000
    // bytes depends on.
    engine_->SetBodyLimit("POST", "/upload", 8 * 1024 * 1024);
    engine_->POST("/size", [](web::Context& c) { c.String(200, std::to_string(c.Body().size())); });
    engine_->Static("/static", (*dir_ / "static").string(), {.attachment_subdir = "upload"});
    engine_->Static("/linked", (*dir_ / "linked").string(), {.attachment_subdir = "upload"});
    // The same directory as /static but with a version, so the two mounts show the difference in
    // caching for the same files.
    engine_->Static("/kept", (*dir_ / "static").string(), {.attachment_subdir = "upload", .version = *version_});
    engine_->GET("/hello", [](web::Context& c) { c.String(200, "hello " + c.ClientIp()); });
    // Answers with the outcome, the size and the note in one line, such as "saved 300000 hi". A
    // request without the file gets "none 0" and the note.
    engine_->POST("/upload", [](web::Context& c) {
      const web::UploadedFile* f = c.FormFile("file");
      std::string saved = (*dir_ / "saved.bin").string();
      // The check of f comes first, since FormFile gives null when the form has no such file.
      bool ok = f && f->SaveTo(saved);
      c.String(200, std::string(ok ? "saved " : "none ") + std::to_string(f ? f->size : 0) + " " + c.PostForm("note"));
    });
    engine_->GET("/ws", [](web::Context& c) {
      auto conn = c.UpgradeWebSocket();
      // Null when the request is not a valid handshake. The handler then just returns, and the
      // client is expected to get a 400.
      if (!conn) return;
      // Runs on one of the engine's threads, so the flag is set under the mutex that the waiting
      // test holds.
      conn->OnEnded([] {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closed_cv_.notify_all();
      });
      // The handler holds the connection itself in order to answer on it.
      conn->Run([conn](std::string msg) {
        // Lets a client make the server start the close.
        if (msg == "bye") {
          conn->Close();
          return;
        }
        conn->WriteText("echo:" + msg);
      });
    });
    // Its handlers hold the connection, as a hub's handlers would.
    engine_->GET("/ws-held", [](web::Context& c) {
      auto conn = c.UpgradeWebSocket();
      if (!conn) return;
      // A weak reference does not keep the connection alive, so the test can tell when it has been
      // freed.
      held_ = conn;
      // Both handlers hold the connection that holds them. Unless the engine lets go of them at
      // the end, this circle would keep it alive for good.
      conn->OnEnded([conn] {
        std::lock_guard lock(mutex_);
        held_closed_ = true;
        closed_cv_.notify_all();
      });
      conn->Run([conn](std::string msg) { conn->WriteText(msg); });
    });
    // Puts a decoded query value into a header. The second header shows that the rest of the
    // answer still goes out when the first one is refused.
    engine_->GET("/inject", [](web::Context& c) {
      c.SetHeader("X-Name", c.Query("v"));
      c.SetHeader("X-Fine", "yes");
      c.String(200, "ok");
    });
    // The file shrinks after the answer was decided, so sending it falls short.
    engine_->GET("/shrinking", [](web::Context& c) {
      // The answer is decided while the file has 200000 bytes, and the file is then cut to 10, so
      // the promised length can no longer be met.
      const std::string path = (*dir_ / "shrinking.bin").string();
      WriteFile(path, std::string(200000, 's'));
      c.File(path);
      fs::resize_file(path, 10);
    });
    std::string error;
    // Port "0" lets the system pick a free one; BoundPort() tells which after Listen has
    // succeeded.
    ASSERT_TRUE(engine_->Listen("127.0.0.1", "0", &error)) << error;
    engine_->Start();
    port_ = engine_->BoundPort();
  }

  // The engine stops first, because its handlers use the directory. The tree is removed before the
  // path naming it is deleted, and remove_all deletes links without following them.
  static void TearDownTestSuite() {
    engine_->Stop();
    delete engine_;
    fs::remove_all(*dir_);
    delete dir_;
    delete version_;
  }

  // Writes `bytes` and returns everything the server sends until it closes
  // the connection (or 5 seconds pass).
  std::string Raw(const std::string& bytes) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    // Bounds the wait of each recv on a connection that the server keeps open.
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The server may answer and stop reading before all is written.
    web::beast::error_code ec;
    // An error here is ignored on purpose: the answer may already be waiting to be read, and that
    // is what the tests look at.
    net::write(socket, net::buffer(bytes), ec);
    // Plain recv: Asio would wait on past the receive timeout.
    std::string out;
    char chunk[65536];
    // Zero means that the server closed the connection and a negative value that the time ran out
    // or the read failed; both end the loop with what has come so far.
    ssize_t n;
    while ((n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

  // Opens a new connection for each call, so a request cannot be affected by the one before it.
  http::response<http::string_body> Get(const std::string& target,
                                        std::vector<std::pair<field, std::string>> headers = {}) {
    Stream s(port_);
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (auto& [k, v] : headers) req.set(k, v);
    return s.Do(std::move(req));
  }

  static fs::path* dir_;
  static std::shared_ptr<web::AssetVersion>* version_;
  static web::Engine* engine_;
  static unsigned short port_;
  // Guards closed_ and held_closed_, and goes with closed_cv_.
  static std::mutex mutex_;
  static std::condition_variable closed_cv_;
  static bool closed_;
  static std::weak_ptr<web::WsConn> held_;
  static bool held_closed_;
};

fs::path* ServerTest::dir_ = nullptr;
std::shared_ptr<web::AssetVersion>* ServerTest::version_ = nullptr;
web::Engine* ServerTest::engine_ = nullptr;
unsigned short ServerTest::port_ = 0;
std::mutex ServerTest::mutex_;
std::condition_variable ServerTest::closed_cv_;
bool ServerTest::closed_ = false;
std::weak_ptr<web::WsConn> ServerTest::held_;
bool ServerTest::held_closed_ = false;

// The one Stream is what makes this a keep-alive test: a second request would fail if the server
// had closed after the first.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Stream s(port_);
  for (int i = 0; i < 3; ++i) {
    auto res = s.Do(http::request<http::string_body>{http::verb::get, "/hello", 11});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello 127.0.0.1");
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_F(ServerTest, LargeMultipartUploadIsSpilledAndSaved) {
  std::string payload;
  // Since 7 and 256 share no factor, every byte value occurs, also NUL and line ends. Neighbouring
  // bytes differ by 7, so "--B" cannot turn up inside the payload.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     payload + "\r\n--B--\r\n";
  Stream s(port_);
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(field::content_type, "multipart/form-data; boundary=B");
  req.body() = body;
  auto res = s.Do(std::move(req));
  // The line break before the closing boundary belongs to the boundary, so the size is exactly
  // 300000.
  EXPECT_EQ(res.body(), "saved 300000 hi");
  std::ifstream in(*dir_ / "saved.bin", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, payload);
}

TEST_F(ServerTest, LimitsAreEnforced) {
  // The one header line is already longer than the 8192 bytes allowed for the whole head.
  auto res = Get("/hello", {{field::user_agent, std::string(10000, 'a')}});
  EXPECT_EQ(res.result_int(), 431);

  Stream s(port_);
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  // 9 MiB, one more than this route allows.
  req.body() = std::string(9 * 1024 * 1024, 'z');
  req.version(11);
  req.set(field::host, "x");
  req.prepare_payload();
  // The server can answer from the announced length and stop reading, so the write may fail
  // halfway. Taking the error as a value lets the test go on to read the answer.
  web::beast::error_code ec;
  http::write(s.stream, req, ec);
  http::response<http::string_body> answer;
  http::read(s.stream, s.buffer, answer, ec);
  EXPECT_EQ(answer.result_int(), 413);
}

TEST_F(ServerTest, StaticFilesWithTypesRangesAndConditions) {
  auto res = Get("/static/app.css");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "body{}");
  EXPECT_EQ(res[field::content_type], "text/css; charset=utf-8");
  ASSERT_FALSE(res[field::last_modified].empty());

  // Sends back the file's own time, so the file counts as unchanged and only the head comes.
  auto again = Get("/static/app.css", {{field::if_modified_since, std::string(res[field::last_modified])}});
  EXPECT_EQ(again.result_int(), 304);
  auto etag = Get("/static/app.css", {{field::if_none_match, std::string(res[field::etag])}});
  EXPECT_EQ(etag.result_int(), 304);

  // Offset 100000 up to the end of 100003 bytes is the three bytes "END", numbered 100000 to
  // 100002.
  auto part = Get("/static/big.txt", {{field::range, "bytes=100000-"}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), "END");
  EXPECT_EQ(part[field::content_range], "bytes 100000-100002/100003");
  // A range that starts past the end cannot be served at all, hence 416 and not a shorter part.
  EXPECT_EQ(Get("/static/big.txt", {{field::range, "bytes=999999-"}}).result_int(), 416);
  EXPECT_EQ(Get("/static/big.txt").body().size(), 100003u);
}

TEST_F(ServerTest, PrecompressedCopiesAreSentToClientsThatTakeThem) {
  struct Case {
    const char* target;
    const char* accept;
    const char* body;
    const char* coding;  // "" for none
    // Expected whenever a usable copy exists, even if the plain file is sent, since another client
    // could get another body from the same address.
    bool vary;
  };
  // With equal weights br is preferred to gzip; with "gzip;q=1, br;q=0.5" the higher weight wins.
  // In "identity, br;q=0.1" the plain file has weight 1 and beats the copy. An empty header asks
  // for no coding, so the plain file is sent.
  const Case cases[] = {
      {"/static/app.js", "gzip, deflate, br", "BROTLI BYTES", "br", true},
      {"/static/app.js", "gzip;q=1, br;q=0.5", "GZIP BYTES", "gzip", true},
      {"/static/app.js", "", "let plain = 1;", "", true},
      {"/static/app.js", "identity, br;q=0.1", "let plain = 1;", "", true},
      // Only the copy there is can be sent.
      {"/static/one.js", "br", "let one = 1;", "", true},
      {"/static/one.js", "br, gzip", "GZIP OF ONE", "gzip", true},
      // A copy older than its file, or of an upload, is never sent.
      {"/static/stale.css", "gzip", "p{}", "", false},
      {"/static/upload/report.txt", "gzip", "uploaded text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.accept);
    auto res = Get(c.target, {{field::accept_encoding, c.accept}});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[field::content_encoding], c.coding);
    EXPECT_EQ(res[field::vary], c.vary ? "Accept-Encoding" : "");
  }
  // The copy keeps its file's type and has an ETag of its own, good for a 304.
  auto br = Get("/static/app.js", {{field::accept_encoding, "br"}});
  auto plain = Get("/static/app.js");
  EXPECT_EQ(br[field::content_type], "text/javascript; charset=utf-8");
  // If both bodies had one ETag, a cache could take the compressed bytes for the plain ones.
  EXPECT_NE(br[field::etag], plain[field::etag]);
  auto again = Get("/static/app.js", {{field::accept_encoding, "br"}, {field::if_none_match, std::string(br[field::etag])}});
  EXPECT_EQ(again.result_int(), 304);
  // The tag belongs to the br copy while this client would get the gzip one, so nothing matches
  // and the full copy is sent.
  auto other = Get("/static/app.js", {{field::accept_encoding, "gzip"}, {field::if_none_match, std::string(br[field::etag])}});
  EXPECT_EQ(other.result_int(), 200);
  EXPECT_EQ(other.body(), "GZIP BYTES");
}

TEST_F(ServerTest, FilesUnderThePresentTokenAreKeptAndOthersAskedAgain) {
  const std::string token = (*version_)->Known();
  // An empty token would turn the addresses below into "/kept/@/..." and test something else.
  ASSERT_FALSE(token.empty());
  auto kept = Get("/kept/@" + token + "/app.css");
  EXPECT_EQ(kept.result_int(), 200);
  EXPECT_EQ(kept.body(), "body{}");
  // 31536000 seconds are 365 days. Keeping a file that long works because the address has the
  // token in it.
  EXPECT_EQ(kept[field::cache_control], "public, max-age=31536000, immutable");
  // Precompressed and conditional answers under the token are kept too.
  auto br = Get("/kept/@" + token + "/app.js", {{field::accept_encoding, "br"}});
  EXPECT_EQ(br.body(), "BROTLI BYTES");
  EXPECT_EQ(br[field::cache_control], "public, max-age=31536000, immutable");
  auto not_modified = Get("/kept/@" + token + "/app.css", {{field::if_none_match, std::string(kept[field::etag])}});
  EXPECT_EQ(not_modified.result_int(), 304);
  EXPECT_EQ(not_modified[field::cache_control], "public, max-age=31536000, immutable");

  // Without a token, with an old one, or for an upload: today's file, asked about again each time.
  for (const std::string& target :
       std::vector<std::string>{"/kept/app.css", "/kept/@0123456789ab/app.css", "/kept/@" + token + "/upload/pic.png"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 200);
    // In HTTP "no-cache" allows storing the file but has the client ask again before each use.
    EXPECT_EQ(res[field::cache_control], "no-cache");
  }
  // A mount without a version leaves caching to the client, as before.
  EXPECT_EQ(Get("/static/app.css")[field::cache_control], "");
  auto missing = Get("/kept/@" + token + "/nope.css");
  // The token must not make a failure last: a 404 goes out without the long lifetime.
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing[field::cache_control], "");
}

// The targets go out as written, so the dots, plain or percent-encoded, reach the server. The
// directories themselves and a missing file get the same 404, as do paths behind a token that try
// to climb out.
TEST_F(ServerTest, StaticMountNeverLeavesItsRoot) {
  for (const char* target : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
                             "/static/upload/../../secret.txt", "/static/link.txt", "/static/", "/static/upload",
                             "/static/nope.css", "/kept/@x/../../secret.txt", "/kept/@../secret.txt",
                             "/kept/@x/link.txt", "/kept/@x"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 404);
    // The status alone would not show a body that carried the file's text all the same.
    EXPECT_EQ(res.body().find("top secret"), std::string::npos);
  }
}

// An uploaded page must be downloaded and not opened as part of the site, so it comes as an
// attachment with type guessing turned off. Images are still shown in place.
TEST_F(ServerTest, UploadedNonImagesAreAttachments) {
  auto html = Get("/static/upload/note.html");
  EXPECT_EQ(html.result_int(), 200);
  EXPECT_EQ(html["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(std::string(html[field::content_disposition]).find("attachment"), std::string::npos);
  auto png = Get("/static/upload/pic.png");
  EXPECT_EQ(png[field::content_type], "image/png");
  EXPECT_TRUE(png[field::content_disposition].empty());
}

TEST_F(ServerTest, UploadDirectoryLinkedElsewhereIsServedAndNothingElseOutside) {
  auto note = Get("/linked/upload/note.html");
  EXPECT_EQ(note.result_int(), 200);
  EXPECT_EQ(note.body(), "<p>uploaded</p>");
  // The upload rules hold for the directory even when it is reached through its link.
  EXPECT_EQ(note["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(std::string(note[field::content_disposition]).find("attachment"), std::string::npos);
  // Only the upload directory's own link counts, and nothing leaves through it.
  for (const char* target : {"/linked/other/secret.txt", "/linked/upload/secret.txt", "/linked/upload/../../secret.txt"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body().find("top secret"), std::string::npos);
  }
}

TEST_F(ServerTest, WebSocketEchoesAndReportsItsEnd) {
  net::io_context ioc;
  web::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  ws.handshake("127.0.0.1", "/ws");
  // The second text is not ASCII, so a multi-byte message makes the round trip too.
  for (std::string text : {"one", "二"}) {
    ws.write(net::buffer(text));
    web::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(web::beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  // The server closes on this message, so the next read must report a proper close and not just a
  // lost connection.
  ws.write(net::buffer(std::string("bye")));
  web::beast::flat_buffer buffer;
  web::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, web::websocket::error::closed);
  std::unique_lock lock(mutex_);
  // The end is reported on a server thread, maybe before this wait begins. The predicate catches
  // that case, and the limit keeps a missing report from hanging the test.
  EXPECT_TRUE(closed_cv_.wait_for(lock, std::chrono::seconds(5), [] { return closed_; }));
}

TEST_F(ServerTest, AnEndedWebSocketIsFreedEvenWhenItsHandlersHoldIt) {
  {
    net::io_context ioc;
    web::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    ws.handshake("127.0.0.1", "/ws-held");
    ws.write(net::buffer(std::string("ping")));
    web::beast::flat_buffer buffer;
    ws.read(buffer);
    // Ends the connection from the client's side; by then both handlers of the route are in place
    // and the message handler has run once.
    ws.close(web::websocket::close_code::normal);
  }
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(closed_cv_.wait_for(lock, std::chrono::seconds(5), [] { return held_closed_; }));
  // From here on only the weak reference is watched, which needs no lock.
  lock.unlock();
  // The end handler holds the connection while it runs, so the object can outlive the flag for a
  // moment. The loop allows 100 times 50 ms, five seconds in all.
  for (int i = 0; i < 100 && !held_.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(held_.expired());
}

TEST_F(ServerTest, PlainRequestToAWebSocketRouteIsRefused) {
  // The route's handler finds no handshake and returns without an answer of its own, so the 400
  // comes from the upgrade attempt.
  EXPECT_EQ(Get("/ws").result_int(), 400);
}

// Upgrade headers belong to the request that carried them. If they were kept with the connection,
// the plain request to /ws would be answered with 101.
TEST_F(ServerTest, AnUntakenHandshakeDoesNotServeALaterRequest) {
  const std::string handshake =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The first request asks for an upgrade at a route that answers plainly;
  // the second, on the same connection, asks for none.
  std::string out = Raw("GET /hello HTTP/1.1\r\nHost: x\r\n" + handshake + "\r\n" +
                        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("hello 127.0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find("101 Switching Protocols"), std::string::npos) << out;
  EXPECT_NE(out.find("400 Bad Request"), std::string::npos) << out;
}

TEST_F(ServerTest, AHandshakeWithABodyIsNoHandshake) {
  // A complete handshake in all other respects, so the refusal can only come from the body added
  // below.
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}}) {  // in memory, and above the spill threshold
    SCOPED_TRACE(size);
    std::string out = Raw(handshake + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
    EXPECT_EQ(out.find("101 Switching Protocols"), std::string::npos) << out;
    // rfind with position 0 matches only at the very start, so this checks how the output begins.
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << out;
  }
}

// Once the head with its length is out, an error answer in the same stream would be taken for file
// content. The server can only break off.
TEST_F(ServerTest, AnAnswerThatFailsHalfwayIsNotFollowedByAnother) {
  std::string out = Raw("GET /shrinking HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out.substr(0, 300);
  EXPECT_NE(out.find("Content-Length: 200000"), std::string::npos);
  EXPECT_EQ(out.find("HTTP/1.1 400"), std::string::npos) << out.substr(0, 600);
  // Even with the head the output is shorter than the announced body, which shows that the
  // connection ended early.
  EXPECT_LT(out.size(), 200000u);
}

TEST_F(ServerTest, HeaderValuesCannotAddLines) {
  // The query is decoded first, so the handler passes on real line ends and a real NUL. Such a
  // header is left out as a whole, and the answer with its other headers goes out as usual.
  for (const char* value : {"a%0D%0ASet-Cookie:%20evil=1", "a%0ASet-Cookie:%20evil=1", "a%00b"}) {
    SCOPED_TRACE(value);
    auto res = Get(std::string("/inject?v=") + value);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_TRUE(res[field::set_cookie].empty());
    EXPECT_TRUE(res["X-Name"].empty());
    EXPECT_EQ(res["X-Fine"], "yes");
  }
  // The counterpart: an ordinary value does arrive, so the checks above do not pass merely because
  // the header is never sent.
  EXPECT_EQ(Get("/inject?v=plain").base()["X-Name"], "plain");
}

TEST_F(ServerTest, FramingAndHostFollowHttp11) {
  // Placed after a request that must be refused. If the server misjudged where that one ends, this
  // would be served and its greeting would appear in the output.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
  };
  // Two cases must succeed: HTTP/1.0, which does not require Host, and a body that is chunked and
  // nothing else. They show that the refusals are not too broad.
  const Case cases[] = {
      {"a final coding other than chunked", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked, then another coding", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked and a length",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"two Host lines", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"chunked alone is fine", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = Raw(c.request);
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << out;
    if (std::string_view(c.status_line).ends_with("400")) {
      // Answered and closed: the bytes after the head are never a request.
      EXPECT_EQ(out.find("hello 127.0.0.1"), std::string::npos) << out;
      // The search starts at 1 to pass over the first status line; any further hit would be a
      // second answer.
      EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    }
  }
}

// The path is judged after decoding, so an encoded line break or NUL is refused before it can
// reach a handler or a log line. The last check shows that the same byte is allowed in the query.
TEST_F(ServerTest, PathsWithLineBreaksOrNulAre400) {
  for (const char* target : {"/hello%0A", "/hel%0Dlo", "/hello%00", "/%0D%0A[tarvo]%20forged"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target).result_int(), 400);
  }
  EXPECT_EQ(Get("/hello?x=%0A").result_int(), 200);
}

TEST_F(ServerTest, BodiesOverTheLimitOfTheirRouteAre413) {
  // Sends the same body either with its length up front or as a single chunk, so the limit is
  // tested both when the size is announced and when it shows only during reading.
  auto post = [&](const std::string& target, std::string body, std::string type, bool chunked) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type + "\r\n";
    if (!chunked) return Raw(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    char size[32];
    // Chunk sizes are hexadecimal: 1000 bytes are announced as "3e8".
    std::snprintf(size, sizeof size, "%zx", body.size());
    return Raw(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n");
  };
  // 2 MiB lies between the general limit of 64 KiB and the 8 MiB of /upload, so the same bytes
  // pass on one route and fail on the other.
  const std::string large(2 * 1024 * 1024, 'z');
  const std::string small(1000, 'z');
  struct Case {
    const char* what;
    std::string target;
    // A reference, so the cases do not each copy 2 MiB; the two strings have to outlive the table.
    const std::string& body;
    std::string type;
    bool chunked;
    const char* status_line;
  };
  const Case cases[] = {
      {"an upload route takes a large body", "/upload", large, "application/octet-stream", false, "HTTP/1.1 200"},
      {"another route does not", "/size", large, "application/octet-stream", false, "HTTP/1.1 413"},
      {"nor chunked", "/size", large, "application/octet-stream", true, "HTTP/1.1 413"},
      {"an unknown path neither", "/nowhere", large, "application/octet-stream", false, "HTTP/1.1 413"},
      {"a small body is fine", "/size", small, "application/octet-stream", true, "HTTP/1.1 200"},
      {"an URL-encoded body is small even on an upload route", "/upload", large, "application/x-www-form-urlencoded",
       false, "HTTP/1.1 413"},
      {"the same, chunked", "/upload", large, "application/x-www-form-urlencoded", true, "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = post(c.target, c.body, c.type, c.chunked);
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << out.substr(0, 200);
  }
}

// An engine that counts how often it looks a request's route up.
class CountingEngine : public web::Engine {
 public:
  using web::Engine::Engine;
  // Counts and then hands over to the real lookup, so routing itself is unchanged.
  web::Route Resolve(std::string_view method, std::string_view path) const override {
    ++lookups;
    return web::Engine::Resolve(method, path);
  }
  // Mutable because Resolve is const, and atomic because the engine's threads count while the test
  // reads.
  mutable std::atomic<int> lookups{0};
};

// Answers over a socket on both roads of a request: a route's handler on a
// worker, and an unknown path's global steps on the I/O thread.
class AnswerTest : public ::testing::Test {
 protected:
  // Unlike the suite above, each test here gets its own engine, so the counts and the records
  // start empty.
  AnswerTest() {
    engine_.Use([this](web::Context& c) {
      const auto start = std::chrono::steady_clock::now();
      // The start time is captured by value, since a deferred answer runs this hook after the step
      // has returned.
      c.OnAnswered([this, start](const web::Context& ctx, const web::Response& r) {
        std::lock_guard lock(mu_);
        seen_.push_back({ctx.Path(), r.status, std::chrono::steady_clock::now() - start});
      });
      c.Next();
      // No handler exists for this path, so the global step itself answers once Next() has
      // returned. Without a query it does nothing and the 404 stands.
      if (c.Path() == "/unknown" && !c.Req().raw_query.empty()) Respond(c);
    });
    engine_.GET("/routed", [this](web::Context& c) { Respond(c); });
    // Exists so that a request for /dir/ has something to be redirected to.
    engine_.GET("/dir", [](web::Context& c) { c.String(200, "dir"); });
    engine_.GET("/ws", [](web::Context& c) {
      if (auto conn = c.UpgradeWebSocket()) conn->Run([](std::string) {});
    });
    std::string error;
    // A constructor cannot use ASSERT_TRUE, which needs a plain return from a void function, so a
    // failure here is recorded and the constructor goes on.
    EXPECT_TRUE(engine_.Listen("127.0.0.1", "0", &error)) << error;
    engine_.Start();
  }

  ~AnswerTest() override {
    // The late threads hold answer handles of this engine, so they have to finish before it stops.
    // A std::thread destroyed while joinable would also end the program.
    for (auto& t : later_) t.join();
    engine_.Stop();
  }

  // ?defer=MS answers 202 after MS milliseconds, ?drop=MS drops the handle
  // then, ?early=1 answers 203 through the handle before returning.
  void Respond(web::Context& c) {
    // A missing parameter reads as an empty string, which atoi turns into 0.
    const int defer = std::atoi(c.Query("defer").c_str()), drop = std::atoi(c.Query("drop").c_str());
    if (c.HasQuery("early")) return c.Defer()->Data(203, "text/plain", "early");
    if (defer == 0 && drop == 0) return c.String(200, "now");
    // This may run on a worker or on the I/O thread, so the list of threads needs the lock as
    // well.
    std::lock_guard lock(mu_);
    // The cases set only one of the two, so the sum is just that delay: ?drop=200 waits 200 ms and
    // then passes status 0, which drops the handle.
    later_.push_back(testsupport::AnswerLater(c.Defer(), std::chrono::milliseconds(defer + drop), defer ? 202 : 0, "later"));
  }

  struct Seen {
    std::string path;
    int status;
    // From the start of the global step to the moment the answer was final.
    std::chrono::steady_clock::duration took;
  };

  // inline_unrouted sends unknown paths down the second road, on the one I/O thread, while the
  // routed ones go to the two workers.
  CountingEngine engine_{web::EngineOptions{.io_threads = 1, .worker_threads = 2, .inline_unrouted = true}};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::thread> later_;
};

TEST_F(AnswerTest, EachAnswerIsSeenFinalBeforeTheClientGetsItAndTheRouteIsFoundOnce) {
  using std::chrono::milliseconds;
  struct Case {
    const char* target;
    int status;
    const char* body;
    milliseconds at_least;
  };
  const Case cases[] = {
      {"/routed", 200, "now", milliseconds(0)},
      {"/routed?defer=200", 202, "later", milliseconds(200)},
      {"/routed?drop=200", 500, "", milliseconds(200)},
      {"/routed?early=1", 203, "early", milliseconds(0)},
      {"/unknown", 404, "404 page not found", milliseconds(0)},
      {"/unknown?defer=200", 202, "later", milliseconds(200)},
      {"/unknown?drop=200", 500, "", milliseconds(200)},
      {"/unknown?early=1", 203, "early", milliseconds(0)},
      {"/dir/", 301, "", milliseconds(0)},
  };
  // All cases go over one connection, so each answer, late or dropped, must also leave it fit for
  // the next request.
  Stream s(engine_.BoundPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The count grows over the whole loop, so only its difference across one request is compared.
    const int lookups = engine_.lookups;
    auto res = s.Do(http::request<http::string_body>{http::verb::get, c.target, 11});
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 301) {
      EXPECT_EQ(res.body(), c.body);
    }
    EXPECT_EQ(res.keep_alive(), true);
    EXPECT_EQ(engine_.lookups - lookups, 1);
    std::lock_guard lock(mu_);
    if (c.status == 301) {  // the redirect runs no step
      // Neither the step nor its hook runs for a redirect, so there is no record to look at.
      EXPECT_TRUE(seen_.empty());
      continue;
    }
    // The answer has already been read, so the record must be there without any waiting. Exactly
    // one shows that the hook did not run twice.
    ASSERT_EQ(seen_.size(), 1u) << "the hook ran before the answer went out";
    // The path is compared without its query: "/routed?defer=200" is recorded as "/routed".
    EXPECT_EQ(seen_[0].path, std::string(c.target).substr(0, std::string(c.target).find('?')));
    EXPECT_EQ(seen_[0].status, c.status);
    EXPECT_GE(seen_[0].took, c.at_least);
    // The next case expects exactly one record again.
    seen_.clear();
  }
}

// An upgraded connection gets no HTTP answer; its hooks see what the chain
// left, as its request's log line always showed.
TEST_F(AnswerTest, AnUpgradeWritesNoAnswerAndItsHooksSeeTheChainsEnd) {
  net::io_context ioc;
  web::websocket::stream<web::beast::tcp_stream> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), engine_.BoundPort()));
  ws.handshake("127.0.0.1", "/ws");
  EXPECT_EQ(engine_.lookups, 1);
  // The chain ends after the handshake's answer went out.
  std::unique_lock lock(mu_);
  // Polls for up to 100 times 20 ms, two seconds. The lock is released during each sleep because
  // the hook needs it to add its record.
  for (int i = 0; i < 100 && seen_.empty(); ++i) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  ASSERT_EQ(seen_.size(), 1u);
  // The client got the 101 of the handshake, but the chain's own response was never touched and
  // still has 200.
  EXPECT_EQ(seen_[0].status, 200);
  lock.unlock();
  ws.close(web::websocket::close_code::normal);
}

}  // namespace

