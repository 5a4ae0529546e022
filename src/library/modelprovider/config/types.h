// One provider's configuration: API root, keys and black-listed keys.
//
// Copies share the black set, both locks and the storage of the key list, so
// a key black-listed through one copy is seen through every copy. SetApiKeys
// on a copy replaces that copy's list only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace modelprovider::config {

class ProviderConfig {
 public:
  ProviderConfig() : ProviderConfig("", {}) {}
  ProviderConfig(std::string base_url, std::vector<std::string> api_keys);

  const std::string& GetBaseUrl() const { return baseURL_; }
  // Black-listed keys included; filtering is the caller's business.
  std::vector<std::string> GetApiKeys() const;
  void SetApiKeys(std::vector<std::string> keys);
  void AddBlackKey(const std::string& key);
  bool ApikeyIsBlack(const std::string& key) const;

  // Calls `pull` with this configuration every `interval` (counted from the
  // end of the previous pull) on a task of its own until it returns true. An
  // exception in `pull` is logged and counts as false. This configuration
  // must outlive the task.
  void SetRetryPullConfig(std::function<bool(ProviderConfig&)> pull, std::chrono::nanoseconds interval);

 private:
  struct BlackSet {
    std::mutex mu;
    std::set<std::string> keys;
  };

  std::string baseURL_;
  std::shared_ptr<const std::vector<std::string>> apiKeys_;
  std::shared_ptr<std::shared_mutex> apiKeysLock_;
  std::shared_ptr<BlackSet> black_;
};

}  // namespace modelprovider::config
