/*
 * Holds the proxy setting behind a mutex: ReadProxySetting copies the environment variable in, and
 * GetRemoteProxy copies it out and checks it anew at each call. Until the first read the setting
 * is empty, which means no proxy.
 */
#include "library/modelprovider/providers/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "library/logger/logger.h"

namespace modelprovider::providers {
namespace {

std::mutex mu;
std::string setting;

// A proxy address may carry a user and password: never log them.
std::string withoutCredentials(const std::string& value) {
  auto scheme = value.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = value.find('@', start);
  if (at == std::string::npos) return value;
  return value.substr(0, start) + "***" + value.substr(at);
}

bool parsesAsUrl(const std::string& value) {
  CURLU* url = curl_url();
  if (!url) return false;
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, value.c_str(), 0);
  char* host = nullptr;
  const bool ok = rc == CURLUE_OK && curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  curl_url_cleanup(url);
  return ok;
}

}  // namespace

void ReadProxySetting() {
  const char* v = std::getenv("QUOREL_CLOUD_MODEL_PROXY");
  std::lock_guard lock(mu);
  setting = v ? v : "";
}

std::optional<std::string> GetRemoteProxy() {
  std::string value;
  {
    // Held only for the copy; parsing and logging run without the lock.
    std::lock_guard lock(mu);
    value = setting;
  }
  if (value.empty()) return std::nullopt;
  if (!parsesAsUrl(value)) {
    logger::Errorf("cloud model get remote proxy failed url:{}", withoutCredentials(value));
    return std::nullopt;
  }
  return value;
}

}  // namespace modelprovider::providers
