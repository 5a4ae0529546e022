/*
 * Holds one provider's keys and its black set under separate locks, and can run a background
 * thread that calls a pull function repeatedly to refresh the configuration.
 */
#include "library/modelprovider/config/types.h"

#include <exception>
#include <thread>

#include "library/logger/logger.h"
#include "web/thread_name.h"

namespace modelprovider::config {

ProviderConfig::ProviderConfig(std::string base_url, std::vector<std::string> api_keys)
    : baseURL_(std::move(base_url)),
      apiKeys_(std::make_shared<const std::vector<std::string>>(std::move(api_keys))),
      apiKeysLock_(std::make_shared<std::shared_mutex>()),
      black_(std::make_shared<BlackSet>()) {}

std::vector<std::string> ProviderConfig::GetApiKeys() const {
  std::shared_lock lock(*apiKeysLock_);
  // The copy is made under the lock, so the caller can walk the keys while another thread sets new
  // ones.
  return *apiKeys_;
}

void ProviderConfig::SetApiKeys(std::vector<std::string> keys) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(keys));
  std::unique_lock lock(*apiKeysLock_);
  apiKeys_ = std::move(fresh);
}

void ProviderConfig::AddBlackKey(const std::string& key) {
  std::lock_guard lock(black_->mu);
  black_->keys.insert(key);
}

bool ProviderConfig::ApikeyIsBlack(const std::string& key) const {
  std::lock_guard lock(black_->mu);
  return black_->keys.count(key) > 0;
}

void ProviderConfig::SetRetryPullConfig(std::function<bool(ProviderConfig&)> pull, std::chrono::nanoseconds interval) {
  // A zero or negative interval would make the loop below spin without a pause, so no thread is
  // started.
  if (interval.count() <= 0) {
    logger::Warnf("SetRetryPullConfig interval is invalid {}", static_cast<long long>(interval.count()));
    return;
  }
  std::thread([this, pull = std::move(pull), interval] {
    web::NameThisThread("ai-settings");
    for (;;) {
      // Sleeping comes first: with an interval of 30 s and pulls taking 2 s, pulls begin 30 s and
      // 62 s after the start.
      std::this_thread::sleep_for(interval);
      bool stop = false;
      // An exception leaving a thread's function would end the whole process; caught here, it
      // leaves stop false and the loop goes on.
      try {
        stop = pull(*this);
      } catch (const std::exception& e) {
        logger::Errorf("retry panic: {}", e.what());
      } catch (...) {
        logger::Errorf("retry panic: {}", "unknown exception");
      }
      if (stop) return;
    }
  }).detach();
}

}  // namespace modelprovider::config
