// The engine over real sockets: keep-alive, large bodies, limits, static
// files and WebSocket connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "web/asio.h"
#include "web/engine.h"
#include "web/wsconn.h"

namespace {

namespace fs = std::filesystem;
using web::beast::http::field;
namespace http = web::http;
namespace net = web::net;
using web::tcp;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("tarvo-web-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "static" / "upload");
    WriteFile(*dir_ / "static" / "app.css", "body{}");
    WriteFile(*dir_ / "static" / "big.txt", std::string(100000, 'x') + "END");
    WriteFile(*dir_ / "static" / "upload" / "note.html", "<script>alert(1)</script>");
    WriteFile(*dir_ / "static" / "upload" / "pic.png", "\x89PNG");
    WriteFile(*dir_ / "secret.txt", "top secret");
    fs::create_symlink(*dir_ / "secret.txt", *dir_ / "static" / "link.txt");

    engine_ = new web::Engine(web::EngineOptions{.io_threads = 2, .worker_threads = 4, .header_limit = 8192,
                                                 .body_limit = 8 * 1024 * 1024, .memory_body_limit = 1024});
    engine_->Static("/static", (*dir_ / "static").string(), {.attachment_subdir = "upload"});
    engine_->GET("/hello", [](web::Context& c) { c.String(200, "hello " + c.ClientIp()); });
    engine_->POST("/upload", [](web::Context& c) {
      const web::UploadedFile* f = c.FormFile("file");
      std::string saved = (*dir_ / "saved.bin").string();
      bool ok = f && f->SaveTo(saved);
      c.String(200, std::string(ok ? "saved " : "none ") + std::to_string(f ? f->size : 0) + " " + c.PostForm("note"));
    });
    engine_->GET("/ws", [](web::Context& c) {
      auto conn = c.UpgradeWebSocket();
      if (!conn) return;
      conn->Run(
          [conn](std::string msg) {
            if (msg == "bye") {
              conn->Close();
              return;
            }
            conn->WriteText("echo:" + msg);
          },
          [] {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closed_cv_.notify_all();
          });
    });
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", "0", &error)) << error;
    engine_->Start();
    port_ = engine_->BoundPort();
  }

  static void TearDownTestSuite() {
    engine_->Stop();
    delete engine_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  struct Stream {
    net::io_context ioc;
    web::beast::tcp_stream stream{ioc};
    web::beast::flat_buffer buffer;

    explicit Stream(unsigned short port) { stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }

    http::response<http::string_body> Do(http::request<http::string_body> req) {
      req.version(11);
      req.set(field::host, "127.0.0.1");
      req.prepare_payload();
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      return res;
    }
  };

  http::response<http::string_body> Get(const std::string& target,
                                        std::vector<std::pair<field, std::string>> headers = {}) {
    Stream s(port_);
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (auto& [k, v] : headers) req.set(k, v);
    return s.Do(std::move(req));
  }

  static fs::path* dir_;
  static web::Engine* engine_;
  static unsigned short port_;
  static std::mutex mutex_;
  static std::condition_variable closed_cv_;
  static bool closed_;
};

fs::path* ServerTest::dir_ = nullptr;
web::Engine* ServerTest::engine_ = nullptr;
unsigned short ServerTest::port_ = 0;
std::mutex ServerTest::mutex_;
std::condition_variable ServerTest::closed_cv_;
bool ServerTest::closed_ = false;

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
  EXPECT_EQ(res.body(), "saved 300000 hi");
  std::ifstream in(*dir_ / "saved.bin", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, payload);
}

TEST_F(ServerTest, LimitsAreEnforced) {
  auto res = Get("/hello", {{field::user_agent, std::string(10000, 'a')}});
  EXPECT_EQ(res.result_int(), 431);

  Stream s(port_);
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.body() = std::string(9 * 1024 * 1024, 'z');
  req.version(11);
  req.set(field::host, "x");
  req.prepare_payload();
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

  auto again = Get("/static/app.css", {{field::if_modified_since, std::string(res[field::last_modified])}});
  EXPECT_EQ(again.result_int(), 304);
  auto etag = Get("/static/app.css", {{field::if_none_match, std::string(res[field::etag])}});
  EXPECT_EQ(etag.result_int(), 304);

  auto part = Get("/static/big.txt", {{field::range, "bytes=100000-"}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), "END");
  EXPECT_EQ(part[field::content_range], "bytes 100000-100002/100003");
  EXPECT_EQ(Get("/static/big.txt", {{field::range, "bytes=999999-"}}).result_int(), 416);
  EXPECT_EQ(Get("/static/big.txt").body().size(), 100003u);
}

TEST_F(ServerTest, StaticMountNeverLeavesItsRoot) {
  for (const char* target : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
                             "/static/upload/../../secret.txt", "/static/link.txt", "/static/", "/static/upload",
                             "/static/nope.css"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body().find("top secret"), std::string::npos);
  }
}

TEST_F(ServerTest, UploadedNonImagesAreAttachments) {
  auto html = Get("/static/upload/note.html");
  EXPECT_EQ(html.result_int(), 200);
  EXPECT_EQ(html["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(std::string(html[field::content_disposition]).find("attachment"), std::string::npos);
  auto png = Get("/static/upload/pic.png");
  EXPECT_EQ(png[field::content_type], "image/png");
  EXPECT_TRUE(png[field::content_disposition].empty());
}

TEST_F(ServerTest, WebSocketEchoesAndReportsItsEnd) {
  net::io_context ioc;
  web::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  ws.handshake("127.0.0.1", "/ws");
  for (std::string text : {"one", "二"}) {
    ws.write(net::buffer(text));
    web::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(web::beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  ws.write(net::buffer(std::string("bye")));
  web::beast::flat_buffer buffer;
  web::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, web::websocket::error::closed);
  std::unique_lock lock(mutex_);
  EXPECT_TRUE(closed_cv_.wait_for(lock, std::chrono::seconds(5), [] { return closed_; }));
}

TEST_F(ServerTest, PlainRequestToAWebSocketRouteIsRefused) {
  EXPECT_EQ(Get("/ws").result_int(), 400);
}

}  // namespace
