// The IP blacklist (table ipblack).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

// The new id; 0 when the insert failed.
std::uint64_t CreateIpblack(Store& db, const std::string& ip, const std::string& kefu_id);
// Removes the address for every agent who listed it.
void DeleteIpblackByIp(Store& db, const std::string& ip);
// Removes only the entries of that agent.
void DeleteIpblackByIpOfKefu(Store& db, const std::string& ip, const std::string& kefu_id);
// An empty ip when the address is not listed.
Ipblack FindIp(Store& db, const std::string& ip);
std::vector<Ipblack> FindIpsByKefuId(Store& db, const std::string& kefu_id);
// `where` is a fixed condition or empty; page counts from 1, page 0 is empty.
std::vector<Ipblack> FindIps(Store& db, const std::string& where, const Args& args, std::uint64_t page,
                             std::uint64_t page_size);
std::uint64_t CountIps(Store& db, const std::string& where = "", const Args& args = {});

}  // namespace models
