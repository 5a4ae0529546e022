// The process-wide set of API keys found unusable by the streamed calls.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace modelprovider::openai {

class BlackkeyMgr {
 public:
  // At this size the whole set is forgotten before the next key goes in.
  static constexpr std::size_t kLimit = 5000;

  void AddBlackKey(const std::string& key);
  bool IsBlack(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

// The one instance of the process.
BlackkeyMgr& Blackkeys();

}  // namespace modelprovider::openai
