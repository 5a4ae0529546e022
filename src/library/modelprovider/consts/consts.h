// The catalogue of model providers this build knows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelprovider::consts {

using ProviderName = std::string;
using ProviderID = std::int64_t;

struct ProviderMeta {
  ProviderID ID = 0;
  ProviderName Name;
  std::string Display;
  bool Official = false;
  std::string Icon;
};

inline const ProviderName ProviderOpenAI = "openai";

// The rows are built once, on the first call. FillCatalogue indexes them by name and by ID, so
// both must be unique or a later row replaces an earlier one.
inline const std::vector<ProviderMeta>& Catalogue() {
  static const std::vector<ProviderMeta> rows{{1, ProviderOpenAI, "OpenAI", true, ""}};
  return rows;
}

}  // namespace modelprovider::consts
