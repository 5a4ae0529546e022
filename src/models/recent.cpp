/*
 * Answers frequent look-ups from copies kept in memory for a few seconds at most, so that busy
 * paths need no query each time. The caches sit in the Store's parts; each Recent function asks
 * one by key and hands it a lambda that queries the database when no copy is at hand. The Forget
 * functions drop copies, so that a change to the tables shows at once in this process; other
 * processes see it when their own copies run out. Failed queries are handled per function: some
 * throw LookupFailed, others return a value that stands for doubt.
 */
#include "models/recent.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "models/ipblacks.h"
#include "models/query.h"
#include "models/store_parts.h"
#include "models/users.h"
#include "models/visitors.h"
#include "tools/ttl_cache.h"

namespace models {
namespace {

using namespace std::chrono_literals;

constexpr auto kTtl = 1s;
// The tokens' accounts: a deleted account's token is refused within this on
// the other servers, without a query per request.
constexpr auto kAccountTtl = 5s;
// Lies outside the unsigned ids, so a look-up without an answer cannot be mistaken for an account.
constexpr std::int64_t kUnanswered = -1;

// The whole blacklist while it is small, so that a message from an address
// never seen before costs no query either; a long one is looked up per address.
constexpr std::size_t kWholeListMax = 20000;
using IpSet = RecentCopies::IpSet;

// The column compares without regard to case and trailing blanks.
std::string comparable(std::string ip) {
  while (!ip.empty() && ip.back() == ' ') ip.pop_back();
  // Through unsigned char, since tolower is undefined for negative values. "AB " ends up as "ab".
  for (char& c : ip) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ip;
}

// Asks for one row more than the limit: 20000 rows are the whole list, while 20001 show that it is
// too long. Null means no list to go by, after a failure too.
IpSet loadWholeList(Store& db) {
  Result r = query::Run(db, "SELECT `ip` FROM `ipblack` LIMIT ?", {static_cast<std::uint64_t>(kWholeListMax + 1)});
  if (!r.ok() || r.rows.size() > kWholeListMax) return nullptr;
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (const Row& row : r.rows) set->insert(comparable(row.Text("ip")));
  return set;
}

// A row or its absence; a look-up the database did not answer is not kept.
template <class T>
T Answered(std::optional<T> row) {
  // The exception passes through Get to the caller of RecentUser or RecentVisitor, who has to
  // expect it.
  if (!row) throw LookupFailed();
  return std::move(*row);
}

}  // namespace

// account_ids alone has the longer kAccountTtl, so an id may outlive the same account's copy in
// users.
RecentCopies::RecentCopies()
    : users(kTtl, 10000),
      visitors(kTtl, 100000),
      whole_ip_list(kTtl, 1),
      per_address(kTtl, 100000),
      reply_owners(kTtl, 10000),
      notice_texts(kTtl, 10000),
      account_ids(kAccountTtl, 4096),
      blocked_visitors(kTtl, 100000) {}

User RecentUser(Store& db, const std::string& name) {
  return db.parts().recent.users.Get(name, [&] { return Answered(TryFindUser(db, name)); });
}

Visitor RecentVisitor(Store& db, const std::string& visitor_id) {
  return db.parts().recent.visitors.Get(visitor_id, [&] { return Answered(TryFindVisitorByVistorId(db, visitor_id)); });
}

// Unlike RecentUser, gives nullopt instead of throwing when the database did not answer.
std::optional<std::uint64_t> RecentAccountId(Store& db, const std::string& name) {
  const std::int64_t id = db.parts().recent.account_ids.Get(name, [&] {
    std::optional<User> user = TryFindUser(db, name);
    return user ? static_cast<std::int64_t>(user->id) : kUnanswered;
  });
  if (id == kUnanswered) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

bool RecentIpListed(Store& db, const std::string& ip) {
  RecentCopies& copies = db.parts().recent;
  // An empty blacklist is still a non-null set and settles the question here; only null leads to
  // the look-up per address.
  if (IpSet list = copies.whole_ip_list.Get("", [&] { return loadWholeList(db); })) {
    return list->count(comparable(ip)) > 0;
  }
  return copies.per_address.Get(ip, [&] { return !FindIp(db, ip).ip.empty(); });
}

bool RecentHasReplyItems(Store& db, const std::string& kefu_name) {
  // One row is enough, as only the existence of a reply matters.
  return db.parts().recent.reply_owners.Get(kefu_name, [&] {
    Result r = query::Run(db, "SELECT `id` FROM `reply_item` " + query::Where("user_id = ?") + " LIMIT 1", {kefu_name});
    return !r.ok() || !r.rows.empty();  // when in doubt, look the text up
  });
}

std::vector<std::string> RecentNoticeTexts(Store& db, const std::string& kefu_name) {
  // The result follows this order, so callers depend on the positions: 0 welcome, 1 offline, 2
  // notice.
  static const std::vector<std::string> keys{"WelcomeMessage", "OfflineMessage", "AllNotice"};
  auto texts = db.parts().recent.notice_texts.Get(kefu_name, [&] {
    std::vector<std::string> values(keys.size());
    Result r = query::Run(db, "SELECT `conf_key`, `conf_value` FROM `config` " +
                                  query::Where("user_id = ? and conf_key in (?)"),
                          {kefu_name, TextList(keys)});
    // Otherwise a failed query would look like three texts left empty.
    if (!r.ok()) throw LookupFailed();
    for (const Row& row : r.rows) {
      // Rows may come in any order, so each is placed by its key; a key without a row keeps "".
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (row.Text("conf_key") == keys[i]) values[i] = row.Text("conf_value");
      }
    }
    return std::make_shared<const std::vector<std::string>>(std::move(values));
  });
  return *texts;
}

void ForgetRecentConfigs(Store& db) { db.parts().recent.notice_texts.ForgetAll(); }

// Both caches are filled from TryFindUser, so they have to be dropped together.
void ForgetRecentUsers(Store& db) {
  db.parts().recent.users.ForgetAll();
  db.parts().recent.account_ids.ForgetAll();
}

void ForgetRecentVisitor(Store& db, const std::string& visitor_id) { db.parts().recent.visitors.Forget(visitor_id); }

void ForgetRecentReplies(Store& db) { db.parts().recent.reply_owners.ForgetAll(); }

// Covers all the caches that the constructor sets up; a new one needs its place here too.
void ForgetAllRecent(Store& db) {
  ForgetRecentUsers(db);
  db.parts().recent.visitors.ForgetAll();
  ForgetRecentIps(db);
  ForgetRecentVisitorBlocks(db);
  ForgetRecentReplies(db);
  ForgetRecentConfigs(db);
}

// RecentIpListed may answer from either cache, so clearing one alone could leave an old answer.
void ForgetRecentIps(Store& db) {
  db.parts().recent.whole_ip_list.ForgetAll();
  db.parts().recent.per_address.ForgetAll();
}

void ForgetRecentVisitorBlocks(Store& db) { db.parts().recent.blocked_visitors.ForgetAll(); }

}  // namespace models
