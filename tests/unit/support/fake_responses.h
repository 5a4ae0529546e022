// The Node stand-in for the Responses endpoint (tests/e2e/lib/fake_responses.mjs)
// as a child process of the test, with its recorded requests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace testsupport {

// The constructor returns only once the child has announced its port, so requests can be sent
// right away. The object owns the child process and the pipe to its stdin until the destructor
// ends and reaps it.
class FakeResponses {
 public:
  FakeResponses() {
    // The three parent_path steps climb from this header to support, unit and then tests, so
    // moving the header means changing their number.
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                                         "e2e" / "lib" / "fake_responses.mjs";
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // If node cannot be run, the child exits with 127. Its end of the pipe then closes, and the
    // constructor sees end of file instead of waiting on.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];  // closing it ends the child
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {};
    // A first line "listening 40123" sets port_ to 40123; any other text, or end of file, counts
    // as a failed start.
    if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "listening %d", &port_) != 1) {
      throw std::runtime_error("the fake Responses server did not start");
    }
    std::fclose(f);
  }
  ~FakeResponses() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json Requests() const { return nlohmann::json::parse(get("/__requests")); }
  void Reset() const { post("/__reset", ""); }
  void SetMode(const nlohmann::json& mode) const { post("/__mode", mode.dump()); }

 private:
  // libcurl may deliver a body in several pieces, hence the append, and treats a return value
  // other than s * n as a write error.
  static size_t collect(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  }
  // A null `body` makes a GET; a non-null one makes a POST even when empty, as Reset needs.
  std::string call(const std::string& path, const std::string* body) const {
    CURL* c = curl_easy_init();
    std::string out;
    const std::string url = Url() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy settings from the environment, so the
    // loopback request goes direct.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // Only transport failures throw; an HTTP error status still returns its body.
    if (rc != CURLE_OK) throw std::runtime_error("fake server control failed");
    return out;
  }
  std::string get(const std::string& path) const { return call(path, nullptr); }
  void post(const std::string& path, const std::string& body) const { call(path, &body); }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
