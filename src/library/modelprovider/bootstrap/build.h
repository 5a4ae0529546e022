// Start-up wiring of the AI layer: the configuration manager, the registry of
// provider factories and the AI manager that makes clients.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "library/modelprovider/bootstrap/options.h"
#include "library/modelprovider/client.h"
#include "library/modelprovider/config/storage.h"
#include "library/modelprovider/providers/registry.h"

namespace modelprovider::bootstrap {

class AIManager {
 public:
  AIManager(std::shared_ptr<config::Manager> cfg, providers::Registry registry)
      : CfgMgr(std::move(cfg)), Registry(std::move(registry)) {}

  Result<Client> NewClient(const consts::ProviderName& name, const std::vector<Option>& options = {}) const;

  std::shared_ptr<config::Manager> CfgMgr;
  providers::Registry Registry;

 private:
  Result<std::shared_ptr<Provider>> resolveProvider(Options& o) const;
  Result<config::ProviderConfig> resolveProviderConfig(const Options& o) const;
  Result<std::shared_ptr<Provider>> createProvider(const Options& o, config::ProviderConfig conf) const;
};

// "openai" → a Responses provider over the shared HTTP client.
providers::Registry BuildRegistry();

Result<std::shared_ptr<AIManager>> Init(const Context& ctx, std::shared_ptr<config::Manager> manager);

// The catalogue lookups, filled at start-up.
void FillCatalogue();
const std::map<consts::ProviderName, consts::ProviderMeta>& ProvidersByName();
const std::map<consts::ProviderID, consts::ProviderMeta>& ProvidersByID();

}  // namespace modelprovider::bootstrap
