// A repository over a fixed map of configurations.
#pragma once

#include "library/modelprovider/config/storage.h"

namespace modelprovider::config {

class LocalRepo : public Repo {
 public:
  explicit LocalRepo(ConfigMap cfg) : cfg_(std::move(cfg)) {}
  Result<ConfigMap> GetAllConfig() override { return cfg_; }

 private:
  ConfigMap cfg_;
};

}  // namespace modelprovider::config
