// The proxy of the AI traffic: only QUOREL_CLOUD_MODEL_PROXY, never the usual
// proxy variables.
#pragma once

#include <optional>
#include <string>

namespace modelprovider::providers {

// Reads the variable; called once at process start (later calls read again).
void ReadProxySetting();
// The proxy address, or none when the variable is empty or does not parse
// as a URL (that is logged, without any credentials in it).
std::optional<std::string> GetRemoteProxy();

}  // namespace modelprovider::providers
