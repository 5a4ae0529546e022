// Client ids recorded for agents (table user_client).
#pragma once

#include <cstdint>
#include <string>

#include "models/store.h"

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateUserClient(Store& db, const std::string& kefu, const std::string& client_id);

}  // namespace models
