// A blocking HTTP/1.1 client on one keep-alive connection, for the load
// tool's request threads. Not thread-safe: one client per thread. Each step
// of a request (connect, write, read) must end within the deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wsload {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;  // 0 when no answer was read
  std::string body;
  std::string error;
};

class HttpClient {
 public:
  HttpClient(const std::string& host, unsigned short port,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Answer Get(const std::string& target, const Headers& headers = {});
  // `form` is already application/x-www-form-urlencoded.
  Answer PostForm(const std::string& target, const std::string& form, const Headers& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes a form or query value.
std::string UrlEncode(const std::string& value);

}  // namespace wsload
