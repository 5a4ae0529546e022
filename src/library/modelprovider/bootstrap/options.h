// The choices of one client construction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "library/modelprovider/client.h"
#include "library/modelprovider/config/types.h"
#include "library/modelprovider/consts/consts.h"

namespace modelprovider::bootstrap {

struct Options {
  consts::ProviderName ProviderName;
  std::shared_ptr<modelprovider::Provider> Provider;  // a ready provider, used as is
  const config::ProviderConfig* ProviderConfig = nullptr;  // instead of the manager's
  std::string DefaultModel;  // empty: the provider's
};

using Option = std::function<void(Options&)>;

inline Option WithDefaultModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.DefaultModel = model; };
}

}  // namespace modelprovider::bootstrap
