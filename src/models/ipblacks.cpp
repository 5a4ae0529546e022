/*
 * Adds, removes and looks up blacklist rows through the query helpers. The three writers call
 * ForgetRecentIps after their statement; the readers go straight to the table.
 */
#include "models/ipblacks.h"

#include "models/query.h"
#include "models/recent.h"

namespace models {

using query::Run;

std::uint64_t CreateIpblack(Store& db, const std::string& ip, const std::string& kefu_id) {
  Result r = Run(db, "INSERT INTO `ipblack` (`ip`,`kefu_id`,`create_at`) VALUES (?,?,?)", {ip, kefu_id, NowText()});
  // Runs after a failed insert too: when the connection is lost midway, the row may have been
  // written all the same.
  ForgetRecentIps(db);
  return r.ok() ? r.insert_id : 0;
}

void DeleteIpblackByIp(Store& db, const std::string& ip) {
  Run(db, "DELETE FROM `ipblack` " + query::Where("ip = ?"), {ip});
  ForgetRecentIps(db);
}

void DeleteIpblackByIpOfKefu(Store& db, const std::string& ip, const std::string& kefu_id) {
  Run(db, "DELETE FROM `ipblack` " + query::Where("ip = ? AND kefu_id = ?"), {ip, kefu_id});
  ForgetRecentIps(db);
}

Ipblack FindIp(Store& db, const std::string& ip) {
  // Several agents can list the same address; the entry with the lowest id is returned.
  Result r = Run(db, "SELECT * FROM `ipblack` " + query::Where("ip = ?") + " ORDER BY `ipblack`.`id` LIMIT 1", {ip});
  return r.rows.empty() ? Ipblack{} : query::ReadIpblack(r.rows[0]);
}

std::vector<Ipblack> FindIpsByKefuId(Store& db, const std::string& kefu_id) {
  return query::ReadAll<Ipblack>(Run(db, "SELECT * FROM `ipblack` " + query::Where("kefu_id = ?"), {kefu_id}),
                                 query::ReadIpblack);
}

std::vector<Ipblack> FindIps(Store& db, const std::string& where, const Args& args, std::uint64_t page,
                             std::uint64_t page_size) {
  std::string limit;
  // A page that PageClause refuses, such as page 0, ends here without a statement.
  if (!query::PageClause(page, page_size, &limit)) return {};
  // `where` becomes statement text, so values belong in args, one for each "?".
  return query::ReadAll<Ipblack>(Run(db, "SELECT * FROM `ipblack` " + query::Where(where) + " " + limit, args),
                                 query::ReadIpblack);
}

std::uint64_t CountIps(Store& db, const std::string& where, const Args& args) {
  return query::Count(Run(db, "SELECT count(*) AS n FROM `ipblack` " + query::Where(where), args));
}

}  // namespace models
