/*
 * Stores one agent and client id pair per call with the current time, handing back the row's
 * insert id.
 */
#include "models/user_client.h"

#include "models/query.h"

namespace models {

std::uint64_t CreateUserClient(Store& db, const std::string& kefu, const std::string& client_id) {
  Result r = query::Run(db, "INSERT INTO `user_client` (`kefu`,`client_id`,`created_at`) VALUES (?,?,?)",
                        {kefu, client_id, NowText()});
  return r.ok() ? r.insert_id : 0;
}

}  // namespace models
