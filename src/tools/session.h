// Cookie-backed sessions: the values travel in one signed, time-stamped cookie
// that the browser can read but not change. The server keeps nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tools {

using SessionValues = std::map<std::string, std::string>;

class CookieStore {
 public:
  explicit CookieStore(std::string key) : key_(std::move(key)) {}

  std::string path = "/";
  std::int64_t max_age = 3600;  // seconds; Expires is written to match
  // Scripts of the page cannot read the cookie, and other sites' pages do not
  // send it along with their requests; `secure` keeps it to https.
  bool secure = false;

  static constexpr std::int64_t kMaxStampAge = 30 * 24 * 3600;
  static constexpr std::int64_t kFutureSkew = 300;
  static constexpr std::size_t kMaxValueSize = 4096;

  // The cookie value for `values`, stamped with `now` (seconds since the epoch).
  std::optional<std::string> Encode(std::string_view name, const SessionValues& values, std::int64_t now) const;
  // Nothing for a bad signature, a malformed value, or a stamp too old or too
  // far ahead of `now`.
  std::optional<SessionValues> Decode(std::string_view name, std::string_view value, std::int64_t now) const;
  // A whole "Set-Cookie" header value.
  std::string SetCookie(std::string_view name, std::string_view value, std::int64_t now) const;

 private:
  std::string sign(std::string_view name, std::string_view payload, std::string_view stamp) const;

  std::string key_;
};

// The store with the deployment's cookie key.
CookieStore SessionConfig();

class CookieSession {
 public:
  CookieSession(web::Context& ctx, std::string name, std::shared_ptr<const CookieStore> store);

  // "" when absent.
  std::string Get(std::string_view key);
  void Set(const std::string& key, std::string value);
  void Delete(std::string_view key);
  // Writes the values into the answer's "Set-Cookie"; nothing reaches the
  // browser without it.
  bool Save(std::string* error = nullptr);

 private:
  SessionValues& values();

  web::Context& ctx_;
  std::string name_;
  std::shared_ptr<const CookieStore> store_;
  std::optional<SessionValues> values_;  // read from the cookie on first use
};

// The step that gives each request a session kept in the cookie `name`.
web::Handler Session(std::string name);
web::Handler Session(std::string name, CookieStore store);

// The request's session, or nullptr when no session step ran.
CookieSession* DefaultSession(web::Context& ctx);

}  // namespace tools
