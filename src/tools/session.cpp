/*
 * Keeps a visitor's session values in the cookie itself, as JSON in base64url followed by a time
 * stamp and an HMAC over both. The handler made by Session puts a CookieSession into each
 * request's context, and DefaultSession fetches it from there. Values are decoded on first use and
 * changed in memory; they reach the browser only when Save writes the Set-Cookie header. The store
 * with the key is shared, read-only, by the requests of one handler.
 */
#include "tools/session.h"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "tools/base64.h"
#include "tools/hash.h"

namespace tools {

namespace {

constexpr const char* kSessionValueKey = "tarvo/session";

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Day and month names come from fixed tables, so the locale cannot change them as it would with
// strftime. Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::int64_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool isSetCookie(std::string_view header) {
  constexpr std::string_view kName = "set-cookie";
  if (header.size() != kName.size()) return false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kName[i]) return false;
  }
  return true;
}

}  // namespace

// The name is part of the signed text, so a value issued for one cookie does not verify under
// another. An empty result means the HMAC failed, and both callers treat it as an error.
std::string CookieStore::sign(std::string_view name, std::string_view payload, std::string_view stamp) const {
  std::string message;
  message.reserve(name.size() + payload.size() + stamp.size() + 2);
  message.append(name).append("|").append(payload).append("|").append(stamp);
  return Hmac(ShaBits::k256, key_, message).value_or(std::string{});
}

// The result is payload.stamp.mac; the base64url alphabet has no dot, so Decode can split on it.
// Without a key, or above the size limit, there is no value at all.
std::optional<std::string> CookieStore::Encode(std::string_view name, const SessionValues& values,
                                               std::int64_t now) const {
  if (key_.empty()) return std::nullopt;
  std::string payload = Base64UrlEncode(nlohmann::json(values).dump());
  std::string stamp = std::to_string(now);
  std::string mac = sign(name, payload, stamp);
  if (mac.empty()) return std::nullopt;
  std::string value = payload + "." + stamp + "." + Base64UrlEncode(mac);
  if (value.size() > kMaxValueSize) return std::nullopt;
  return value;
}

// Checks run from cheap to costly, and the payload is parsed only after its signature and age have
// passed. Each failure gives the same nullopt, without a reason.
std::optional<SessionValues> CookieStore::Decode(std::string_view name, std::string_view value,
                                                 std::int64_t now) const {
  if (key_.empty() || value.size() > kMaxValueSize) return std::nullopt;
  std::size_t first = value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('.', first + 1);
  // Exactly two dots are allowed: "a.1.b" passes this step, "a.1" and "a.1.b.c" do not.
  if (second == std::string_view::npos || value.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, first);
  std::string_view stamp = value.substr(first + 1, second - first - 1);
  std::string_view mac_text = value.substr(second + 1);

  std::int64_t written = 0;
  // Eighteen digits always fit into 64 signed bits, so the conversion cannot overflow, nor can the
  // subtractions below. Signs and blanks are refused too.
  if (stamp.empty() || stamp.size() > 18 || stamp.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::from_chars(stamp.data(), stamp.data() + stamp.size(), written);

  std::optional<std::string> mac = Base64UrlDecode(mac_text);
  std::string expected = sign(name, payload, stamp);
  // The MAC covers the texts exactly as received, so they are compared before anything is decoded
  // from the payload.
  if (!mac || expected.empty() || !EqualInConstantTime(*mac, expected)) return std::nullopt;
  // A stamp may lie somewhat ahead of this clock, up to kFutureSkew, since another server may have
  // written it.
  if (now - written > kMaxStampAge || written - now > kFutureSkew) return std::nullopt;

  std::optional<std::string> json_text = Base64UrlDecode(payload);
  if (!json_text) return std::nullopt;
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // fails the next check.
  nlohmann::json parsed = nlohmann::json::parse(*json_text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  SessionValues values;
  for (auto& [k, v] : parsed.items()) {
    if (!v.is_string()) return std::nullopt;
    values.emplace(k, v.get<std::string>());
  }
  return values;
}

// Expires and Max-Age state the same lifetime, counted from `now`. The value goes in unescaped,
// which suits Encode's output of base64url, digits and dots.
std::string CookieStore::SetCookie(std::string_view name, std::string_view value, std::int64_t now) const {
  return fmt::format("{}={}; Path={}; Expires={}; Max-Age={}; HttpOnly; SameSite=Lax{}", name, value, path,
                     httpDate(now + max_age), max_age, secure ? "; Secure" : "");
}

CookieStore SessionConfig() {
  CookieStore store(common::CookieKey());
  store.secure = common::CookieSecure();
  return store;
}

CookieSession::CookieSession(web::Context& ctx, std::string name, std::shared_ptr<const CookieStore> store)
    : ctx_(ctx), name_(std::move(name)), store_(std::move(store)) {}

// Decodes at most once per request. A missing, expired or altered cookie gives an empty session
// rather than an error, and later calls return the same map, so changes by Set and Delete are
// kept.
SessionValues& CookieSession::values() {
  if (!values_) {
    std::optional<SessionValues> read;
    if (ctx_.HasCookie(name_)) read = store_->Decode(name_, ctx_.Cookie(name_), nowSeconds());
    values_ = read ? std::move(*read) : SessionValues{};
  }
  return *values_;
}

std::string CookieSession::Get(std::string_view key) {
  const SessionValues& v = values();
  auto it = v.find(std::string(key));
  return it == v.end() ? std::string{} : it->second;
}

void CookieSession::Set(const std::string& key, std::string value) { values()[key] = std::move(value); }

void CookieSession::Delete(std::string_view key) { values().erase(std::string(key)); }

// Encoding comes first, so a failure leaves the response headers as they were. Going through
// values() loads a session nobody has read yet, so saving it keeps its contents and renews the
// stamp.
bool CookieSession::Save(std::string* error) {
  std::int64_t now = nowSeconds();
  std::optional<std::string> value = store_->Encode(name_, values(), now);
  if (!value) {
    if (error) *error = "session: cookie cannot be encoded";
    return false;
  }
  // A second save replaces the first cookie of this name instead of adding one.
  web::Headers& headers = ctx_.Resp().headers;
  std::vector<std::string> others;
  const std::string prefix = name_ + "=";
  for (const auto& [k, v] : headers.All()) {
    // The "=" in the prefix keeps cookies whose names merely begin alike: saving "sid" replaces
    // "sid=..." but not "sid2=...".
    if (isSetCookie(k) && v.compare(0, prefix.size(), prefix) != 0) others.push_back(v);
  }
  // Removal by name takes out the other cookies' headers as well, hence the copies that are added
  // back.
  headers.Remove("Set-Cookie");
  for (std::string& v : others) headers.Add("Set-Cookie", std::move(v));
  headers.Add("Set-Cookie", store_->SetCookie(name_, *value, now));
  return true;
}

web::Handler Session(std::string name) { return Session(std::move(name), SessionConfig()); }

web::Handler Session(std::string name, CookieStore store) {
  auto shared = std::make_shared<const CookieStore>(std::move(store));
  // The session refers to the request's context and must not be used after it; the shared pointer
  // keeps the store alive for as long as a session needs it.
  return [name = std::move(name), shared](web::Context& ctx) {
    ctx.Set(kSessionValueKey, std::make_shared<CookieSession>(ctx, name, shared));
  };
}

// Null when the Session handler has not run for this request. The context keeps ownership, so
// callers must not delete the pointer.
CookieSession* DefaultSession(web::Context& ctx) {
  const auto* session = ctx.GetAs<std::shared_ptr<CookieSession>>(kSessionValueKey);
  return session ? session->get() : nullptr;
}

}  // namespace tools
