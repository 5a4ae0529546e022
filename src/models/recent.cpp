#include "models/recent.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "models/ipblacks.h"
#include "models/query.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/ttl_cache.h"

namespace models {
namespace {

using namespace std::chrono_literals;

constexpr auto kTtl = 1s;

tools::TtlCache<User>& users() {
  static tools::TtlCache<User> cache(kTtl, 10000);
  return cache;
}

tools::TtlCache<Visitor>& visitors() {
  static tools::TtlCache<Visitor> cache(kTtl, 100000);
  return cache;
}

// The whole blacklist while it is small, so that a message from an address
// never seen before costs no query either; a long one is looked up per address.
constexpr std::size_t kWholeListMax = 20000;
using IpSet = std::shared_ptr<const std::unordered_set<std::string>>;

tools::TtlCache<IpSet>& wholeList() {
  static tools::TtlCache<IpSet> cache(kTtl, 1);
  return cache;
}

tools::TtlCache<bool>& perAddress() {
  static tools::TtlCache<bool> cache(kTtl, 100000);
  return cache;
}

// The column compares without regard to case and trailing blanks.
std::string comparable(std::string ip) {
  while (!ip.empty() && ip.back() == ' ') ip.pop_back();
  for (char& c : ip) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ip;
}

IpSet loadWholeList() {
  Result r = query::Run("SELECT `ip` FROM `ipblack` LIMIT ?", {static_cast<std::uint64_t>(kWholeListMax + 1)});
  if (!r.ok() || r.rows.size() > kWholeListMax) return nullptr;
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (const Row& row : r.rows) set->insert(comparable(row.Text("ip")));
  return set;
}

tools::TtlCache<bool>& replyOwners() {
  static tools::TtlCache<bool> cache(kTtl, 10000);
  return cache;
}

// A row or its absence; a look-up the database did not answer is not kept.
template <class T>
T Answered(std::optional<T> row) {
  if (!row) throw LookupFailed();
  return std::move(*row);
}

}  // namespace

User RecentUser(const std::string& name) {
  return users().Get(name, [&] { return Answered(TryFindUser(name)); });
}

Visitor RecentVisitor(const std::string& visitor_id) {
  return visitors().Get(visitor_id, [&] { return Answered(TryFindVisitorByVistorId(visitor_id)); });
}

bool RecentIpListed(const std::string& ip) {
  if (IpSet list = wholeList().Get("", loadWholeList)) return list->count(comparable(ip)) > 0;
  return perAddress().Get(ip, [&] { return !FindIp(ip).ip.empty(); });
}

bool RecentHasReplyItems(const std::string& kefu_name) {
  return replyOwners().Get(kefu_name, [&] {
    Result r = query::Run("SELECT `id` FROM `reply_item` " + query::Where("user_id = ?") + " LIMIT 1", {kefu_name});
    return !r.ok() || !r.rows.empty();  // when in doubt, look the text up
  });
}

void ForgetRecentUsers() { users().ForgetAll(); }

void ForgetRecentVisitor(const std::string& visitor_id) { visitors().Forget(visitor_id); }

void ForgetRecentReplies() { replyOwners().ForgetAll(); }

void ForgetAllRecent() {
  ForgetRecentUsers();
  visitors().ForgetAll();
  ForgetRecentIps();
  ForgetRecentReplies();
}

void ForgetRecentIps() {
  wholeList().ForgetAll();
  perAddress().ForgetAll();
}

}  // namespace models
