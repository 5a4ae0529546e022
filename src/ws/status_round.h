// The status round's correction of stored visitor statuses, over the hub and
// two store operations, so that a test can connect a visitor in the middle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ws/hub.h"

namespace ws {

struct VisitorStatusStore {
  std::function<std::vector<std::string>()> online;  // ids of the visitors stored with status 1
  std::function<void(const std::vector<std::string>& ids, std::uint32_t status)> set;
};

// Stores status 0 for every visitor stored online that no server holds. A
// visitor who connects while the round runs may have its own status 1 stored
// before the round's 0: whoever is held once the 0 is written gets 1 again.
void CorrectVisitorStatuses(Hub& hub, const VisitorStatusStore& store);

}  // namespace ws
