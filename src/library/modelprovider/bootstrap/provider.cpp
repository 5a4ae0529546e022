// How AIManager::NewClient turns a provider name and options into a client.
#include "library/modelprovider/bootstrap/build.h"

namespace modelprovider::bootstrap {

Result<Client> AIManager::NewClient(const consts::ProviderName& name, const std::vector<Option>& options) const {
  Options o;
  o.ProviderName = name;
  // Options run in list order after the name is set, so a later one overrides an earlier one and
  // may even replace the name.
  for (const Option& apply : options) apply(o);
  Result<std::shared_ptr<Provider>> provider = resolveProvider(o);
  if (provider.err) return provider.err;
  // The provider is asked for its default only when no option set one: WithDefaultModel("m") gives
  // "m" whatever the provider prefers.
  std::string model = o.DefaultModel.empty() ? (*provider.value)->GetDefaultModel() : o.DefaultModel;
  return Client(*provider.value, std::move(model));
}

Result<std::shared_ptr<Provider>> AIManager::resolveProvider(Options& o) const {
  // A ready provider skips the name check, the configuration lookup and the registry, so the name
  // may be empty here.
  if (o.Provider) return o.Provider;
  if (o.ProviderName.empty()) return Errorf("invalid provider name: {}", o.ProviderName);
  Result<config::ProviderConfig> conf = resolveProviderConfig(o);
  if (conf.err) return Error::Wrap("resolve provider config failed: {}", conf.err);
  Result<std::shared_ptr<Provider>> made = createProvider(o, std::move(*conf.value));
  if (made.err) return Error::Wrap("create provider failed: {}", made.err);
  return made;
}

Result<config::ProviderConfig> AIManager::resolveProviderConfig(const Options& o) const {
  // Copied here, so the caller's object has to live only until NewClient returns; the manager is
  // not consulted.
  if (o.ProviderConfig) return *o.ProviderConfig;
  auto [conf, found] = CfgMgr->GetConfigByProviderName(o.ProviderName);
  if (!found) return Errorf("config not found for provider: {}", o.ProviderName);
  return conf;
}

Result<std::shared_ptr<Provider>> AIManager::createProvider(const Options& o, config::ProviderConfig conf) const {
  auto it = Registry.Providers.find(o.ProviderName);
  if (it == Registry.Providers.end()) return Errorf("provider not supported: {}", o.ProviderName);
  // The factory receives the address of this function's own parameter, so it must not keep that
  // pointer after returning.
  Result<std::shared_ptr<Provider>> made = it->second(&conf);
  if (made.err) return Error::Wrap("create provider instance failed: {}", made.err);
  return made;
}

}  // namespace modelprovider::bootstrap
