/*
 * Deletes every role link of one account in a single statement.
 */
#include "models/user_roles.h"

#include "models/query.h"

namespace models {

void DeleteRoleByUserId(Store& db, const Arg& user_id) {
  query::Run(db, "DELETE FROM `user_role` " + query::Where("user_id = ?"), {user_id});
}

}  // namespace models
