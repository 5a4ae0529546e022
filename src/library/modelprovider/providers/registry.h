// Provider factories by name.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "library/modelprovider/client.h"
#include "library/modelprovider/config/types.h"
#include "library/modelprovider/consts/consts.h"

namespace modelprovider::providers {

using ProviderFactory = std::function<Result<std::shared_ptr<Provider>>(config::ProviderConfig*)>;

// Looking up an unregistered name with operator[] would insert an empty factory, and calling that
// throws std::bad_function_call; find avoids both.
struct Registry {
  std::map<consts::ProviderName, ProviderFactory> Providers;
};

}  // namespace modelprovider::providers
