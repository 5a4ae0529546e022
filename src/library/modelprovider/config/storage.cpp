/*
 * Loads provider configurations from the repository into memory and serves copies of them by name,
 * under a lock that lets readers run side by side.
 */
#include "library/modelprovider/config/storage.h"

namespace modelprovider::config {

Error Manager::LoadConfigs(const Context&) {
  if (!configRepo_) return Error::New("load from database failed: repo is nil");
  Result<ConfigMap> all = configRepo_->GetAllConfig();
  if (all.err) return Error::Wrap("get all config from database failed err:{}", all.err);
  ConfigMap fresh = all.value ? *all.value : ConfigMap{};
  // Taken only after the repository has answered, so readers wait just for the swap; the old map
  // is freed after unlocking.
  std::unique_lock lock(mu_);
  providerConfigs_.swap(fresh);
  return {};
}

std::pair<ProviderConfig, bool> Manager::GetConfigByProviderName(const consts::ProviderName& name) const {
  std::shared_lock lock(mu_);
  auto it = providerConfigs_.find(name);
  if (it == providerConfigs_.end()) return {ProviderConfig(), false};
  return {it->second, true};
}

}  // namespace modelprovider::config
