/*
 * Builds the provider registry and the AI manager, and keeps two indexes over the provider
 * catalogue. Init creates the manager only once the configurations have loaded, and both indexes
 * stay empty until FillCatalogue has run.
 */
#include "library/modelprovider/bootstrap/build.h"

#include "library/modelprovider/providers/http_client.h"
#include "library/modelprovider/providers/openai/api.h"

namespace modelprovider::bootstrap {
namespace {

// No lock guards these maps, so FillCatalogue has to finish before other threads read through the
// references handed out below.
std::map<consts::ProviderName, consts::ProviderMeta> by_name;
std::map<consts::ProviderID, consts::ProviderMeta> by_id;

}  // namespace

providers::Registry BuildRegistry() {
  providers::Registry r;
  // Dereferences conf, so a caller must not pass null; each call makes a new provider.
  r.Providers[consts::ProviderOpenAI] = [](config::ProviderConfig* conf) -> Result<std::shared_ptr<Provider>> {
    return std::shared_ptr<Provider>(std::make_shared<openai::Provider>(*conf, providers::NewHttpClient()));
  };
  return r;
}

Result<std::shared_ptr<AIManager>> Init(const Context& ctx, std::shared_ptr<config::Manager> manager) {
  if (Error e = manager->LoadConfigs(ctx)) return e;
  return std::make_shared<AIManager>(std::move(manager), BuildRegistry());
}

void FillCatalogue() {
  for (const consts::ProviderMeta& m : consts::Catalogue()) {
    by_name[m.Name] = m;
    by_id[m.ID] = m;
  }
}

const std::map<consts::ProviderName, consts::ProviderMeta>& ProvidersByName() { return by_name; }
const std::map<consts::ProviderID, consts::ProviderMeta>& ProvidersByID() { return by_id; }

}  // namespace modelprovider::bootstrap
