#include "models/ipblacks.h"

#include "models/query.h"
#include "models/recent.h"

namespace models {

using query::Run;

std::uint64_t CreateIpblack(const std::string& ip, const std::string& kefu_id) {
  Result r = Run("INSERT INTO `ipblack` (`ip`,`kefu_id`,`create_at`) VALUES (?,?,?)", {ip, kefu_id, NowText()});
  ForgetRecentIps();
  return r.ok() ? r.insert_id : 0;
}

void DeleteIpblackByIp(const std::string& ip) {
  Run("DELETE FROM `ipblack` " + query::Where("ip = ?"), {ip});
  ForgetRecentIps();
}

void DeleteIpblackByIpOfKefu(const std::string& ip, const std::string& kefu_id) {
  Run("DELETE FROM `ipblack` " + query::Where("ip = ? AND kefu_id = ?"), {ip, kefu_id});
  ForgetRecentIps();
}

Ipblack FindIp(const std::string& ip) {
  Result r = Run("SELECT * FROM `ipblack` " + query::Where("ip = ?") + " ORDER BY `ipblack`.`id` LIMIT 1", {ip});
  return r.rows.empty() ? Ipblack{} : query::ReadIpblack(r.rows[0]);
}

std::vector<Ipblack> FindIpsByKefuId(const std::string& kefu_id) {
  return query::ReadAll<Ipblack>(Run("SELECT * FROM `ipblack` " + query::Where("kefu_id = ?"), {kefu_id}),
                                 query::ReadIpblack);
}

std::vector<Ipblack> FindIps(const std::string& where, const Args& args, std::uint64_t page, std::uint64_t page_size) {
  std::string limit;
  if (!query::PageClause(page, page_size, &limit)) return {};
  return query::ReadAll<Ipblack>(Run("SELECT * FROM `ipblack` " + query::Where(where) + " " + limit, args),
                                 query::ReadIpblack);
}

std::uint64_t CountIps(const std::string& where, const Args& args) {
  return query::Count(Run("SELECT count(*) AS n FROM `ipblack` " + query::Where(where), args));
}

}  // namespace models
