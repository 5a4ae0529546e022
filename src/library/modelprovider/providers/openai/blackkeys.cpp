/*
 * Keeps a mutex-guarded set of keys in one shared instance; at the limit, even adding a key
 * already held empties the set first.
 */
#include "library/modelprovider/providers/openai/blackkeys.h"

namespace modelprovider::openai {

void BlackkeyMgr::AddBlackKey(const std::string& key) {
  std::lock_guard lock(mu_);
  if (keys_.size() >= kLimit) keys_ = {};
  keys_.insert(key);
}

bool BlackkeyMgr::IsBlack(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.count(key) > 0;
}

BlackkeyMgr& Blackkeys() {
  static BlackkeyMgr instance;
  return instance;
}

}  // namespace modelprovider::openai
