// Client ids recorded for agents (table user_client).
#pragma once

#include <cstdint>
#include <string>

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateUserClient(const std::string& kefu, const std::string& client_id);

}  // namespace models
