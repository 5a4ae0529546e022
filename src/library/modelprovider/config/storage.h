// Where provider configurations come from, and the manager that holds the
// loaded ones.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "library/modelprovider/config/types.h"
#include "library/modelprovider/consts/consts.h"
#include "library/modelprovider/context.h"
#include "library/modelprovider/error.h"

namespace modelprovider::config {

using ConfigMap = std::map<consts::ProviderName, ProviderConfig>;

class Repo {
 public:
  virtual ~Repo() = default;
  virtual Result<ConfigMap> GetAllConfig() = 0;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<Repo> repo) : configRepo_(std::move(repo)) {}

  // Replaces the loaded configurations by the repository's; unchanged on failure.
  Error LoadConfigs(const Context& ctx);
  // A copy of the configuration stored under `name` (a zero one when not found).
  std::pair<ProviderConfig, bool> GetConfigByProviderName(const consts::ProviderName& name) const;

 private:
  mutable std::shared_mutex mu_;
  ConfigMap providerConfigs_;
  std::shared_ptr<Repo> configRepo_;
};

}  // namespace modelprovider::config
